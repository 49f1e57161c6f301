// Fuzzes the core's reading of the system certificate store "ROOT": its own folder and the
// system's CA folder, as a page's store calls read them. One input is a folder's content, in
// parts (tests/fuzz/fuzz-sections.h):
//   @file        a file of the system CA folder (PEM, bundle, DER, anything)
//   @own         a file of the store's own folder
//   @link N      a hash link in the system folder to its N-th file (c_rehash's "<hash>.0")
//   @dir         a folder among the files
// Every handle listed must be found again, once, with a certificate of that handle. Only a file of
// the store's own folder that holds no certificate may fail the listing: the system folder's are
// skipped.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "Certificate.h"
#include "Exception.h"
#include "QuorvexCore.h"
#include "der-mutator.h"
#include "fuzz-sections.h"

namespace fs = std::filesystem;

namespace {

// More parts than this add no new kind of folder, only time.
constexpr size_t kMostParts = 16;

fs::path g_system;
fs::path g_own;

void empty(const fs::path& folder) {
    fs::remove_all(folder);
    fs::create_directories(folder);
}

void write(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        std::abort();
    }
}

// True when the folders hold a file of the store's own folder.
bool makeFolders(const std::vector<tvfuzz::Section>& sections) {
    empty(g_system);
    empty(g_own);
    bool own = false;
    for (size_t i = 0; i < sections.size() && i < kMostParts; ++i) {
        const tvfuzz::Section& part = sections[i];
        const std::string name = std::to_string(i);
        if (part.name == "own") {
            write(g_own / ("o" + name + ".pem"), part.body);
            own = true;
        } else if (part.name == "link") {
            const std::string target = "c" + std::string(part.argument) + ".pem";
            std::error_code ignored;  // an argument that names no file makes a dangling link
            fs::create_symlink(target, g_system / ("l" + name + ".0"), ignored);
        } else if (part.name == "dir") {
            fs::create_directory(g_system / ("d" + name));
        } else {
            write(g_system / ("c" + name + ".pem"), part.body);
        }
    }
    return own;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* base = std::getenv("TV_TEST_TMP");
    const fs::path root = fs::path(base != nullptr && *base != '\0' ? base : "/tmp") /
                          ("system-ca-fuzzer." + std::to_string(getpid()));
    g_system = root / "system";
    g_own = root / "stores" / "ROOT";
    setenv("TV_CERT_STORE_DIR", (root / "stores").c_str(), 1);
    setenv("TV_SYSTEM_CA_DIR", g_system.c_str(), 1);
    static const fs::path removed = root;
    std::atexit([] { fs::remove_all(removed); });
    return 0;
}

// One file's DER or PEM mutated as a tree, so a signed certificate stays well-formed.
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize,
                                          unsigned int seed) {
    return tvfuzz::mutateSectionsAsDerOrPem(data, size, maxSize, seed);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const bool own = makeFolders(tvfuzz::splitSections(data, size));
    QuorvexCore core(nullptr);  // the store calls need no device and no lock
    const std::map<std::string, int> root = {{"storeType", 2}};
    std::vector<std::string> handles;
    try {
        handles = core.enumerateStoreCertificates(root);
    } catch (const Exception&) {
        if (!own) {
            std::abort();  // a system folder's file that holds no certificate is skipped
        }
        return 0;  // a file of the store's own folder that holds no certificate
    } catch (const std::runtime_error&) {
        return 0;  // a folder or file that cannot be read
    }
    if (std::set<std::string>(handles.begin(), handles.end()).size() != handles.size()) {
        std::abort();  // each certificate once
    }
    for (const std::string& handle : handles) {
        const std::string pem = core.getStoreCertificate(handle, root);
        if (Certificate(pem, 0).handle() != handle) {
            std::abort();
        }
    }
    return 0;
}
