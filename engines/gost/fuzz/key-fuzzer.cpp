// Fuzzes GOST private, public and parameter decoding (DER and PEM) through tvgost.
#include "gost-fuzz-setup.h"
#include "gost-decoding-fuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    startTvgost();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tvfuzz::decodeKeys(data, size);
    return 0;
}
