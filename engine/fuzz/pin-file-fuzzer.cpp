// Fuzzes tvengine's PIN-file reader (pin-source=file: of key URIs from configurations and command
// lines): the PIN is the file's first line without one trailing CR LF, LF or CR, never empty, at
// most 4095 bytes read; an empty one is refused.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "standalone/pin_source.h"

namespace {

std::string pinPath() {
    const char* folder = std::getenv("TV_TEST_TMP");
    return std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") +
           "/pin-file-fuzzer." + std::to_string(getpid());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = pinPath();
    FILE* file = std::fopen(path.c_str(), "wb");
    // An empty input may come as a null pointer, which fwrite must not see.
    if (file == nullptr || (size > 0 && std::fwrite(data, 1, size, file) != size) ||
        std::fclose(file) != 0) {
        std::abort();
    }
    // What the reader must give: the first line as BIO_gets reads it (through a line break,
    // 4095 bytes at most; a zero byte ends the text), without its line break and one CR.
    size_t expected = 0;
    while (expected < size && expected < tveng::kPinMaxLength - 1 && data[expected] != '\n' &&
           data[expected] != '\0') {
        ++expected;
    }
    if (expected > 0 && data[expected - 1] == '\r') {
        --expected;
    }
    tv::SecureBytes pin;
    const int ok = tveng::pinFromFile(path, pin);
    if (ok != (expected > 0 ? 1 : 0) ||
        (ok == 1 && (pin.size() != expected || !std::equal(pin.begin(), pin.end(), data)))) {
        std::abort();
    }
    std::remove(path.c_str());
    return 0;
}
