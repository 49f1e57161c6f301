// Fuzzes the software token's token file ("token.json"): each input replaces it, and the module
// reads it again for the token's information and PIN state.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz-token.h"
#include "tv_pkcs11_vendor.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    softtoken_fuzz::fuzzToken();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto& token = softtoken_fuzz::fuzzToken();
    static const softtoken::Bytes original =
        softtoken::readFile(token.slot0 + "/token.json", softtoken::kMaxTokenFileBytes);
    softtoken::writeFileAtomic(token.slot0 + "/token.json", softtoken::Bytes(data, data + size));
    CK_TOKEN_INFO info;
    token.f->C_GetTokenInfo(0, &info);
    CK_SESSION_INFO session;
    token.f->C_GetSessionInfo(token.session, &session);
    CK_SLOT_ID slots[16];
    CK_ULONG count = 16;
    token.f->C_GetSlotList(CK_TRUE, slots, &count);
    softtoken::writeFileAtomic(token.slot0 + "/token.json", original);
    return 0;
}
