// Where the host finds its PKCS#11 module: "libtvpkcs11onyx.so" beside the running executable,
// or the absolute path in TVLINK_PKCS11_MODULE (tests, a real vendor module). Used by Module.
#pragma once

#include <string>

namespace tavinel {
namespace pkcs11 {

constexpr const char* kModuleFileName = "libtvpkcs11onyx.so";
constexpr const char* kModulePathVariable = "TVLINK_PKCS11_MODULE";

// The module's full path. Never a bare name: a bare name would let the loader's search path pick
// the library. Throws RuntimeException when the setting is not an absolute path or when the
// executable's own path cannot be read.
std::string modulePath();

// The part of modulePath() that uses the executable's path: its folder + kModuleFileName.
// Throws RuntimeException for an empty or relative `executable`.
std::string modulePathBeside(const std::string& executable);

}  // namespace pkcs11
}  // namespace tavinel
