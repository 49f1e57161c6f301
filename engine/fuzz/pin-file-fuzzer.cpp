// Fuzzes tvengine's PIN-file reader (pin-source=file: of key URIs from configurations and command
// lines): the PIN is the file's first line without one trailing CR LF, LF or CR, never empty, at
// most 4095 bytes read; an empty one is refused. The reader's edges lie near the 4095-byte limit
// (where a line break or a zero byte falls), which byte mutations of short seeds never reach: the
// custom mutator also gives the first line a length around that limit.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "standalone/pin_source.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize)
    __attribute__((weak));

namespace {

std::string pinPath() {
    const char* folder = std::getenv("TV_TEST_TMP");
    return std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") +
           "/pin-file-fuzzer." + std::to_string(getpid());
}

}  // namespace

// Half the time a byte mutation; else the first line stretched or cut to a length within a few
// bytes of the reader's limit, its end (line break, CR, zero byte or none) kept.
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize,
                                          unsigned int seed) {
    std::minstd_rand random(seed);
    if (size == 0 || random() % 2 == 0) {
        return LLVMFuzzerMutate(data, size, maxSize);
    }
    size_t line = 0;
    while (line < size && data[line] != '\n' && data[line] != '\r' && data[line] != '\0') {
        ++line;
    }
    const size_t wanted = tveng::kPinMaxLength - 4 + random() % 8;
    if (wanted + (size - line) > maxSize) {
        return LLVMFuzzerMutate(data, size, maxSize);
    }
    const uint8_t fill = line > 0 ? data[line - 1] : '1';
    std::memmove(data + wanted, data + line, size - line);
    for (size_t i = line; i < wanted; ++i) {
        data[i] = fill;
    }
    return wanted + (size - line);
}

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
