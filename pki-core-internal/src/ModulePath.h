// Where the plug-in finds the maker's PKCS#11 module: "libtvpkcs11onyx.so" in the plug-in's own
// folder, or the absolute path in TVPLUGIN_PKCS11_MODULE (tests, a real vendor module). Never a
// bare name, which would let the loader's search path choose the library.
#pragma once

#include <string>

constexpr const char* kPkcs11ModuleFileName = "libtvpkcs11onyx.so";
constexpr const char* kPkcs11ModuleVariable = "TVPLUGIN_PKCS11_MODULE";

// The module's path for the plug-in folder (given without a trailing "/"); empty when the
// setting holds a path that is not absolute.
std::string pkcs11ModulePath(const std::string& pluginDirectory);
