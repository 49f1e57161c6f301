/*
 * Maps the two served MIME types to their library files, finds the folder the libraries live in,
 * and loads a library's seven tvplugin functions with dlopen and dlsym, throwing
 * std::runtime_error at the first step that fails. pkcs11ModuleProblem takes the PKCS#11 module
 * through the plug-ins' token library's steps: load, C_GetFunctionList, the vendor list, a check
 * of both lists, then C_Initialize. It returns the first failure as text, or an empty string when
 * every step passes. No state is kept between calls.
 */
#include "plugin-library.h"

#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "tv/pkcs11_function_list.h"

namespace {

// Resolves one symbol into `out`, whose type F is the matching PluginEntry field, so the cast
// gives the signature the header declares; a missing symbol throws before `out` is written.
template <typename F>
void bind(void* library, const char* name, F& out) {
    void* const found = dlsym(library, name);
    if (!found) {
        throw std::runtime_error(std::string("The plug-in library has no ") + name);
    }
    out = reinterpret_cast<F>(found);
}

std::string programFolder() {
    std::vector<char> path(4096);
    const ssize_t size = readlink("/proc/self/exe", path.data(), path.size());
    // readlink neither terminates the text nor reports truncation, so a result that fills all 4096
    // bytes is taken as cut short and refused.
    if (size <= 0 || static_cast<size_t>(size) >= path.size()) {
        throw std::runtime_error("Cannot read the program's own path");
    }
    const std::string program(path.data(), static_cast<size_t>(size));
    // Keeps everything before the last slash: "/opt/tv/bin/tvplugin-host" gives "/opt/tv/bin".
    return program.substr(0, program.rfind('/'));
}

std::string hexCode(CK_RV rv) {
    char text[24];
    // Prints the code in hex, e.g. 0x5 for 5; 24 bytes hold "0x", sixteen hex digits of a 64-bit
    // value and the terminator.
    std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(rv));
    return text;
}

}  // namespace

std::string pluginLibraryFor(const std::string& mime) {
    if (mime == "application/x-tavinel-plugin") {
        return "libnpTavinelPlugin.so";
    }
    if (mime == "application/x-tavinel-pki") {
        return "libnpQuorvex.so";
    }
    return std::string();
}

std::string pluginDirectory() {
    const char* const setting = std::getenv("TVPLUGIN_HOST_PLUGIN_DIR");
    // An unset or empty setting falls back to the program's folder; only a non-empty relative
    // value is an error.
    if (setting && *setting) {
        if (setting[0] != '/') {
            throw std::runtime_error("TVPLUGIN_HOST_PLUGIN_DIR must be an absolute path");
        }
        return setting;
    }
    return programFolder();
}

PluginEntry loadPluginEntry(const std::string& path) {
    // Never a bare name: that would search the library path.
    if (path.empty() || path[0] != '/') {
        throw std::runtime_error("The plug-in library path is not absolute");
    }
    // RTLD_NOW resolves every symbol at load, so missing dependencies fail here rather than at a
    // later call; RTLD_LOCAL keeps the library's symbols out of the global namespace.
    void* const library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* const why = dlerror();
        throw std::runtime_error(std::string("Cannot load the plug-in library: ") +
                                 (why ? why : path));
    }
    PluginEntry entry;
    // Binding stops at the first missing function, so the error names only that one.
    bind(library, "tvplugin_create", entry.create);
    bind(library, "tvplugin_invoke", entry.invoke);
    bind(library, "tvplugin_get_property", entry.getProperty);
    bind(library, "tvplugin_set_property", entry.setProperty);
    bind(library, "tvplugin_pump", entry.pump);
    bind(library, "tvplugin_release", entry.release);
    bind(library, "tvplugin_free", entry.free);
    return entry;
}

std::string pkcs11ModuleProblem(const std::string& folder) {
    const char* const setting = std::getenv("TVPLUGIN_PKCS11_MODULE");
    // A relative setting is reported without loading anything; an empty one counts as unset.
    if (setting && *setting && setting[0] != '/') {
        return std::string("TVPLUGIN_PKCS11_MODULE=") + setting +
               " is not an absolute path: the plug-ins load no PKCS#11 module";
    }
    const std::string path =
        setting && *setting ? std::string(setting) : folder + "/libtvpkcs11onyx.so";
    void* const module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        return tv::p11::notLoaded(path, dlerror());
    }
    const auto getFunctionList =
        reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
    if (!getFunctionList) {
        dlclose(module);
        return tv::p11::noGetter(path, "C_GetFunctionList");
    }
    // A module that loads but does not start (its service down, say) fails the plug-ins' calls
    // as one that does not load. One the plug-ins started is left to them; one started here is
    // finalised again.
    CK_FUNCTION_LIST_PTR functions = nullptr;
    const CK_RV listed = getFunctionList(&functions);
    if (listed != CKR_OK) {
        return tv::p11::listNotGiven(path, "function list", "C_GetFunctionList", listed);
    }
    // Lists the plug-ins' token library refuses, in its words: nothing is called through them.
    const auto getVendorList = reinterpret_cast<TV_C_EX_GetFunctionListExtended>(
        dlsym(module, TV_EXPORT_GET_FUNCTION_LIST_EXTENDED));
    if (!getVendorList) {
        return tv::p11::noGetter(path, TV_EXPORT_GET_FUNCTION_LIST_EXTENDED);
    }
    TV_FUNCTION_LIST_EXTENDED* vendor = nullptr;
    const CK_RV vendorListed = getVendorList(&vendor);
    if (vendorListed != CKR_OK) {
        return tv::p11::listNotGiven(path, "vendor function list",
                                     TV_EXPORT_GET_FUNCTION_LIST_EXTENDED, vendorListed);
    }
    // The vendor list is checked only when the standard list passes, so one fault at most is
    // reported.
    std::string fault =
        tv::p11::functionListFault(functions, {tv::p11::tokenLibraryEntries()}, path.c_str());
    if (fault.empty()) {
        fault =
            tv::p11::vendorListFault(vendor, tv::p11::tokenLibraryVendorEntries(), path.c_str());
    }
    if (!fault.empty()) {
        return fault;
    }
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    // CKF_OS_LOCKING_OK with no mutex callbacks lets the module use the operating system's
    // locking.
    const CK_RV started = functions->C_Initialize(&args);
    // CKR_OK means this call started the module, so it is finalised to leave it as found;
    // CKR_CRYPTOKI_ALREADY_INITIALIZED means the plug-ins hold it started, and it is left running.
    if (started == CKR_OK) {
        functions->C_Finalize(nullptr);
    } else if (started != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
        return "The PKCS#11 module " + path + " does not start: C_Initialize answered " +
               hexCode(started);
    }
    return std::string();
}
