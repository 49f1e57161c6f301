// The plug-in libraries tvplugin-host serves: which library answers a MIME type, where the
// libraries are found, and their C entry (tvplugin.h) loaded with dlopen. Used by the host's
// entry point; tests hand the session an entry of their own.
#pragma once

#include "tvplugin.h"

#include <string>

// The C entry of one plug-in library.
struct PluginEntry {
    decltype(&tvplugin_create) create = nullptr;
    decltype(&tvplugin_invoke) invoke = nullptr;
    decltype(&tvplugin_get_property) getProperty = nullptr;
    decltype(&tvplugin_set_property) setProperty = nullptr;
    decltype(&tvplugin_pump) pump = nullptr;
    decltype(&tvplugin_release) release = nullptr;
    decltype(&tvplugin_free) free = nullptr;
};

// The library file that serves `mime` ("libnpTavinelPlugin.so" for
// "application/x-tavinel-plugin", "libnpQuorvex.so" for "application/x-tavinel-pki"); empty
// for any other type.
std::string pluginLibraryFor(const std::string& mime);

// The folder the libraries are taken from: the setting TVPLUGIN_HOST_PLUGIN_DIR, which must be
// an absolute path, else the folder of the running program. std::runtime_error when the setting
// is relative or the program's path cannot be read.
std::string pluginDirectory();

// Loads the library at `path` (dlopen, RTLD_NOW | RTLD_LOCAL) and finds its entry. The library
// stays loaded for the life of the process: its threads and module state end with it.
// std::runtime_error when it cannot be loaded or lacks a function of the entry.
PluginEntry loadPluginEntry(const std::string& path);

// Why the PKCS#11 module that the plug-ins load from `folder` cannot be loaded or started (its
// function lists lack what the plug-ins' token library calls, or its C_Initialize fails), naming
// its path ("" when it starts), in the token library's words: the setting TVPLUGIN_PKCS11_MODULE,
// which must be an absolute path, else libtvpkcs11onyx.so in the folder, as the plug-ins find it.
// A page learns only the plug-in's error code. A module that loads stays loaded, as the plug-ins
// keep it; one the plug-ins have started answers C_Initialize with
// CKR_CRYPTOKI_ALREADY_INITIALIZED and is left as it is; one that starts here is finalised again.
std::string pkcs11ModuleProblem(const std::string& folder);
