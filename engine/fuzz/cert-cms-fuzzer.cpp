// Fuzzes certificate and CMS parsing (signatures checked, envelopes opened) through tvengine.
#include "tvengine-fuzz-setup.h"
#include "gost-decoding-fuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    startTvengine();
    tvfuzz::ownKey();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tvfuzz::decodeCertificatesAndCms(data, size);
    return 0;
}
