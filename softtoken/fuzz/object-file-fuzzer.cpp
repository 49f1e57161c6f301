// Fuzzes the software token's object files: each input is a new file in the token's object
// folder, found, read attribute by attribute and used for signing through the module's entry
// points, as another process or a damaged disk could leave it. The input is also read as the name
// of a pair-commit marker, the other file name the token acts on. Each attribute is read into a
// buffer of exactly its size, and refused into one a byte short, as PKCS#11 has it. The file's
// attributes, as far as a program may set them, also make an object through C_CreateObject (a
// key file in the clear is read only by a token of the earlier form). The access rules hold
// whatever the input says: no secret part of a key that says it is sensitive or not extractable
// is ever given out, and once the user logs out no private object is found or read.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fuzz-token.h"
#include "object_file.h"
#include "object_store.h"

namespace {

using softtoken_fuzz::fuzzToken;

// A boolean attribute as the module gives it; none when it does not.
std::optional<bool> flagOf(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h,
                           CK_ATTRIBUTE_TYPE type) {
    CK_BBOOL value = CK_FALSE;
    CK_ATTRIBUTE a{type, &value, sizeof value};
    if (f->C_GetAttributeValue(s, h, &a, 1) != CKR_OK || a.ulValueLen != sizeof value) {
        return std::nullopt;
    }
    return value == CK_TRUE;
}

// The secret parts of a key that says it is sensitive, or not extractable, are never given out:
// neither their size nor their bytes.
void checkSecretsKept(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h) {
    CK_OBJECT_CLASS cls = 0;
    CK_ATTRIBUTE classAttribute{CKA_CLASS, &cls, sizeof cls};
    if (f->C_GetAttributeValue(s, h, &classAttribute, 1) != CKR_OK ||
        classAttribute.ulValueLen != sizeof cls ||
        (cls != CKO_PRIVATE_KEY && cls != CKO_SECRET_KEY)) {
        return;
    }
    const std::optional<bool> sensitive = flagOf(f, s, h, CKA_SENSITIVE);
    const std::optional<bool> extractable = flagOf(f, s, h, CKA_EXTRACTABLE);
    if (!(sensitive == true || extractable == false)) {
        return;
    }
    for (const CK_ATTRIBUTE_TYPE type : {CKA_VALUE, CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2,
                                         CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT}) {
        unsigned char value[4096];
        for (CK_ATTRIBUTE a :
             {CK_ATTRIBUTE{type, nullptr, 0}, CK_ATTRIBUTE{type, value, sizeof value}}) {
            const CK_RV rv = f->C_GetAttributeValue(s, h, &a, 1);
            if ((rv != CKR_ATTRIBUTE_SENSITIVE && rv != CKR_ATTRIBUTE_TYPE_INVALID) ||
                a.ulValueLen != CK_UNAVAILABLE_INFORMATION) {
                std::fprintf(stderr, "secret part 0x%lx of a %s key given out (0x%lx)\n", type,
                             sensitive == true ? "sensitive" : "non-extractable", rv);
                std::abort();
            }
        }
    }
}

// With the user logged out, no private object is found, nor read by the handle it had.
void checkPrivateHidden(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s,
                        const std::vector<CK_OBJECT_HANDLE>& privateHandles) {
    static const std::vector<CK_UTF8CHAR> pin = {'1', '2', '3', '4', '5', '6', '7', '8'};
    if (f->C_Logout(s) != CKR_OK) {
        std::abort();
    }
    CK_OBJECT_HANDLE handles[64];
    CK_ULONG count = 0;
    if (f->C_FindObjectsInit(s, nullptr, 0) == CKR_OK) {
        f->C_FindObjects(s, handles, 64, &count);
        f->C_FindObjectsFinal(s);
    }
    for (CK_ULONG i = 0; i < count; ++i) {
        if (flagOf(f, s, handles[i], CKA_PRIVATE) == true) {
            std::fprintf(stderr, "a private object found without login\n");
            std::abort();
        }
    }
    for (const CK_OBJECT_HANDLE h : privateHandles) {
        CK_ATTRIBUTE a{CKA_CLASS, nullptr, 0};
        if (f->C_GetAttributeValue(s, h, &a, 1) == CKR_OK) {
            std::fprintf(stderr, "a private object read without login\n");
            std::abort();
        }
    }
    if (f->C_Login(s, CKU_USER, const_cast<CK_UTF8CHAR*>(pin.data()), pin.size()) != CKR_OK) {
        std::abort();
    }
}

// The input's attributes that a program may give C_CreateObject, as an object the module makes;
// none when the input is no object file or the module refuses them.
CK_OBJECT_HANDLE createdFrom(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, const std::string& input) {
    static const CK_ATTRIBUTE_TYPE settable[] = {
        CKA_CLASS,
        CKA_KEY_TYPE,
        CKA_TOKEN,
        CKA_PRIVATE,
        CKA_MODIFIABLE,
        CKA_LABEL,
        CKA_ID,
        CKA_APPLICATION,
        CKA_SENSITIVE,
        CKA_EXTRACTABLE,
        CKA_SIGN,
        CKA_DECRYPT,
        CKA_DERIVE,
        CKA_VALUE,
        CKA_MODULUS,
        CKA_PUBLIC_EXPONENT,
        CKA_PRIVATE_EXPONENT,
        CKA_PRIME_1,
        CKA_PRIME_2,
        CKA_EXPONENT_1,
        CKA_EXPONENT_2,
        CKA_COEFFICIENT,
        CKA_EC_PARAMS,
        CKA_GOSTR3410_PARAMS,
        CKA_GOSTR3411_PARAMS,
    };
    softtoken::object_file::Contents contents;
    try {
        contents = softtoken::object_file::parse(softtoken::Bytes(input.begin(), input.end()));
    } catch (const std::exception&) {
        return CK_INVALID_HANDLE;
    }
    std::vector<CK_ATTRIBUTE> templ;
    for (const CK_ATTRIBUTE_TYPE type : settable) {
        if (contents.attrs.has(type)) {
            const softtoken::Bytes& value = contents.attrs.get(type);
            templ.push_back(CK_ATTRIBUTE{type, const_cast<unsigned char*>(value.data()),
                                         static_cast<CK_ULONG>(value.size())});
        }
    }
    CK_OBJECT_HANDLE made = CK_INVALID_HANDLE;
    if (templ.empty() || f->C_CreateObject(s, templ.data(), templ.size(), &made) != CKR_OK) {
        return CK_INVALID_HANDLE;
    }
    return made;
}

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
    const CK_OBJECT_HANDLE made = createdFrom(f, token.session, std::string(data, data + size));
    if (f->C_FindObjectsInit(token.session, nullptr, 0) == CKR_OK) {
        CK_OBJECT_HANDLE handles[64];
        CK_ULONG count = 0;
        f->C_FindObjects(token.session, handles, 64, &count);
        f->C_FindObjectsFinal(token.session);
        std::vector<CK_OBJECT_HANDLE> privateHandles;
        for (CK_ULONG i = 0; i < count; ++i) {
            useObject(f, token.session, handles[i]);
            checkSecretsKept(f, token.session, handles[i]);
            if (flagOf(f, token.session, handles[i], CKA_PRIVATE) == true) {
                privateHandles.push_back(handles[i]);
            }
        }
        if (!privateHandles.empty()) {
            checkPrivateHidden(f, token.session, privateHandles);
        }
    }
    if (made != CK_INVALID_HANDLE) {
        f->C_DestroyObject(token.session, made);
    }
    std::remove(path.c_str());
    return 0;
}
