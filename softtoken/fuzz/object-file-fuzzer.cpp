// Fuzzes the software token's object files: each input is a new file in the token's object
// folder, found, read attribute by attribute and used for signing through the module's entry
// points, as another process or a damaged disk could leave it. The input is also read as the name
// of a pair-commit marker, the other file name the token acts on. Each attribute is read into a
// buffer of exactly its size, and refused into one a byte short, as PKCS#11 has it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz-token.h"
#include "object_store.h"

namespace {

using softtoken_fuzz::fuzzToken;

void useObject(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h) {
    for (const CK_ATTRIBUTE_TYPE type :
         {CKA_CLASS, CKA_KEY_TYPE, CKA_LABEL, CKA_ID, CKA_VALUE, CKA_EC_POINT, CKA_MODULUS,
          CKA_GOSTR3410_PARAMS, CKA_PRIVATE, CKA_SENSITIVE}) {
        CK_ATTRIBUTE a{type, nullptr, 0};
        if (f->C_GetAttributeValue(s, h, &a, 1) == CKR_OK &&
            a.ulValueLen != CK_UNAVAILABLE_INFORMATION && a.ulValueLen < 65536) {
            const CK_ULONG length = a.ulValueLen;
            // A buffer of exactly the size given: the module writes that much and no more.
            std::vector<unsigned char> value(length);
            CK_ATTRIBUTE exact{type, value.data(), length};
            if (f->C_GetAttributeValue(s, h, &exact, 1) != CKR_OK || exact.ulValueLen != length) {
                std::abort();
            }
            // One byte short: refused as too small, nothing written past it.
            if (length > 0) {
                // new[] gives a pointer even for no bytes, which a null data() would not (a
                // null pointer asks for the size).
                const std::unique_ptr<unsigned char[]> shorter(new unsigned char[length - 1]);
                CK_ATTRIBUTE tooSmall{type, shorter.get(), length - 1};
                if (f->C_GetAttributeValue(s, h, &tooSmall, 1) != CKR_BUFFER_TOO_SMALL ||
                    tooSmall.ulValueLen != CK_UNAVAILABLE_INFORMATION) {
                    std::abort();
                }
            }
        }
    }
    CK_ULONG size = 0;
    f->C_GetObjectSize(s, h, &size);
    for (const CK_MECHANISM_TYPE type : {CKM_GOSTR3410, CKM_ECDSA, CKM_RSA_PKCS}) {
        CK_MECHANISM mechanism{type, nullptr, 0};
        if (f->C_SignInit(s, &mechanism, h) != CKR_OK) {
            continue;
        }
        unsigned char digest[32] = {1, 2, 3};
        unsigned char signature[1024];
        CK_ULONG length = sizeof signature;
        f->C_Sign(s, digest, sizeof digest, signature, &length);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzToken();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static unsigned counter = 0;
    const auto& token = fuzzToken();
    std::string first;
    std::string second;
    softtoken::parsePairMarker(std::string(data, data + size), first, second);
    char name[64];
    std::snprintf(name, sizeof name, "/objects/ffff%012u.obj", ++counter);
    const std::string path = token.slot0 + name;
    softtoken::writeFileAtomic(path, softtoken::Bytes(data, data + size));
    CK_FUNCTION_LIST* f = token.f;
    if (f->C_FindObjectsInit(token.session, nullptr, 0) == CKR_OK) {
        CK_OBJECT_HANDLE handles[64];
        CK_ULONG count = 0;
        f->C_FindObjects(token.session, handles, 64, &count);
        f->C_FindObjectsFinal(token.session);
        for (CK_ULONG i = 0; i < count; ++i) {
            useObject(f, token.session, handles[i]);
        }
    }
    std::remove(path.c_str());
    return 0;
}
