// Fuzzes GOST private, public and parameter decoding (DER and PEM) through tvengine.
#include "tvengine-fuzz-setup.h"
#include "gost-decoding-fuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    startTvengine();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tvfuzz::decodeKeys(data, size);
    return 0;
}
