// The stand-in module's mechanisms and the operations it runs with its keys: signatures,
// decryption and encryption, digests, derived and unwrapped keys. Outputs are not real
// cryptography but bytes of the size the mechanism fixes, made from the input, so a caller's
// test can tell the module's answer from anything else.
#include <algorithm>
#include <cstring>

#include "stand-in-module.h"

namespace {

using Bytes = StandInModule::Bytes;

// Reads a CK_ULONG attribute stored as its raw native bytes. A missing attribute, or one of any
// other size, gives CK_UNAVAILABLE_INFORMATION, which matches no class or key type, so soundOutput
// and deriveKey refuse such objects.
CK_ULONG ulongOf(const StandInModule::Object& object, CK_ATTRIBUTE_TYPE type) {
    const auto found = object.find(type);
    CK_ULONG value = CK_UNAVAILABLE_INFORMATION;
    if (found != object.end() && found->second.size() == sizeof value) {
        std::memcpy(&value, found->second.data(), sizeof value);
    }
    return value;
}

// This table, not mechanisms(), decides which digests run: MD5, SHA-1 and SHA-384 are computed
// even though the listed mechanisms leave them out. A 0 result makes soundOutput answer
// CKR_MECHANISM_INVALID.
size_t digestSize(CK_MECHANISM_TYPE mechanism) {
    switch (mechanism) {
        case CKM_MD5:
            return 16;
        case CKM_SHA_1:
            return 20;
        case CKM_SHA384:
            return 48;
        case CKM_SHA512:
        case CKM_TV_GOSTR3411_12_512:
            return 64;
        case CKM_GOSTR3411:
        case CKM_TV_GOSTR3411_12_256:
        case CKM_SHA256:
            return 32;
        default:
            return 0;
    }
}

// The bytes a mechanism parameter points to, as far as the module reads them.
Bytes parameterBytes(const CK_MECHANISM* mechanism) {
    const auto* raw = static_cast<const unsigned char*>(mechanism->pParameter);
    // For the two derive parameter structures, the input is the data the structure points to (the
    // public data, then the UKM for GOST), not the structure's own bytes. A length other than the
    // exact structure size gives empty bytes, which deriveKey refuses with
    // CKR_MECHANISM_PARAM_INVALID.
    switch (mechanism->mechanism) {
        case CKM_GOSTR3410_DERIVE: {
            if (mechanism->ulParameterLen != sizeof(CK_GOSTR3410_DERIVE_PARAMS)) {
                return {};
            }
            const auto* params =
                static_cast<const CK_GOSTR3410_DERIVE_PARAMS*>(mechanism->pParameter);
            Bytes bytes(params->pPublicData, params->pPublicData + params->ulPublicDataLen);
            bytes.insert(bytes.end(), params->pUKM, params->pUKM + params->ulUKMLen);
            return bytes;
        }
        case CKM_ECDH1_DERIVE:
        case CKM_TV_KEG: {
            if (mechanism->ulParameterLen != sizeof(CK_ECDH1_DERIVE_PARAMS)) {
                return {};
            }
            const auto* params = static_cast<const CK_ECDH1_DERIVE_PARAMS*>(mechanism->pParameter);
            return Bytes(params->pPublicData, params->pPublicData + params->ulPublicDataLen);
        }
        default:
            // Any other mechanism's parameter is taken byte for byte; a null parameter gives empty
            // input.
            return raw != nullptr ? Bytes(raw, raw + mechanism->ulParameterLen) : Bytes{};
    }
}

}  // namespace

// The same input, size and salt always give the same bytes, so a test can recompute a sound
// answer. Callers pass the mechanism type as salt, so one input under two mechanisms gives
// different outputs. For example, the SHA-256 digest of "abc" is outputOf of those three bytes
// with size 32 and salt CKM_SHA256.
Bytes StandInModule::outputOf(const Bytes& input, size_t size, CK_ULONG salt) {
    // FNV-1a over salt and input, then xorshift: every input byte changes every output byte.
    uint64_t state = 14695981039346656037ULL ^ salt;
    for (const unsigned char byte : input) {
        state = (state ^ byte) * 1099511628211ULL;
    }
    Bytes output(size);
    for (unsigned char& byte : output) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        byte = static_cast<unsigned char>(state >> 24);
    }
    return output;
}

const std::vector<CK_MECHANISM_TYPE>& StandInModule::mechanisms() {
    static const std::vector<CK_MECHANISM_TYPE> list{CKM_GOST28147,
                                                     CKM_GOSTR3411,
                                                     CKM_TV_GOSTR3411_12_256,
                                                     CKM_TV_GOSTR3411_12_512,
                                                     CKM_TV_GOSTR3410_512,
                                                     CKM_RSA_PKCS,
                                                     CKM_SHA256,
                                                     CKM_TV_GOSTR3410_12_DERIVE};
    return list;
}

CK_RV StandInModule::getMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type,
                                      CK_MECHANISM_INFO_PTR info) {
    // Only slot 0 exists.
    if (slot != 0) {
        return CKR_SLOT_ID_INVALID;
    }
    const auto& list = mechanisms();
    // Only listed mechanisms get info. CKM_ECDSA, CKM_GOSTR3410 and CKM_RSA_X_509 are run by
    // soundOutput but answered CKR_MECHANISM_INVALID here.
    if (std::find(list.begin(), list.end(), type) == list.end()) {
        return CKR_MECHANISM_INVALID;
    }
    *info = type == CKM_RSA_PKCS ? CK_MECHANISM_INFO{512, 2048, CKF_HW | CKF_SIGN | CKF_DECRYPT}
                                 : CK_MECHANISM_INFO{0, 0, CKF_HW};
    return CKR_OK;
}

// Called twice per operation: with empty input by operationInit to check the mechanism and key,
// then with the real input by operationOutput. Digests need no key.
CK_RV StandInModule::soundOutput(const Operation& operation, const Bytes& input,
                                 Bytes& output) const {
    const CK_MECHANISM_TYPE mechanism = operation.mechanism;
    if (operation.kind == Operating::Digesting) {
        const size_t size = digestSize(mechanism);
        if (size == 0) {
            return CKR_MECHANISM_INVALID;
        }
        output = outputOf(input, size, mechanism);
        return CKR_OK;
    }
    // Handles are 1-based indexes into m_objects. An object left with no attributes counts as no
    // object.
    if (operation.key == 0 || operation.key > m_objects.size() ||
        m_objects[operation.key - 1].empty()) {
        return CKR_KEY_HANDLE_INVALID;
    }
    const Object& key = m_objects[operation.key - 1];
    const CK_ULONG keyType = ulongOf(key, CKA_KEY_TYPE);
    const CK_ULONG keyClass = ulongOf(key, CKA_CLASS);
    const bool isPrivate = keyClass == CKO_PRIVATE_KEY;
    // A GOST 28147 secret key is accepted only for encryption or decryption, and the input may be
    // of any length.
    if (mechanism == CKM_GOST28147 && keyType == CKK_GOST28147 &&
        operation.kind != Operating::Signing) {
        // CFB keeps the length; one mask makes encryption and decryption inverse.
        output = input;
        for (unsigned char& byte : output) {
            byte ^= 0x5A;
        }
        return CKR_OK;
    }
    size_t size = 0;
    // Every case from here on needs a private key, so public and secret keys are refused.
    if (!isPrivate) {
        return CKR_KEY_TYPE_INCONSISTENT;
    }
    if (operation.kind == Operating::Signing && mechanism == CKM_TV_GOSTR3410_512 &&
        keyType == CKK_TV_GOSTR3410_512) {
        size = 128;
    } else if (operation.kind == Operating::Signing && mechanism == CKM_GOSTR3410 &&
               keyType == CKK_GOSTR3410) {
        size = 64;
    } else if (operation.kind == Operating::Signing && mechanism == CKM_ECDSA &&
               keyType == CKK_EC) {
        size = 64;
    } else if (keyType == CKK_RSA && (mechanism == CKM_RSA_PKCS || mechanism == CKM_RSA_X_509)) {
        // The output takes the modulus length. For example, with a 256-byte modulus a signature is
        // 256 bytes, while a PKCS#1 decryption gives 32. With no modulus the size is 0, so the
        // empty probe at Init passes but any non-empty input gets CKR_DATA_LEN_RANGE.
        const auto modulus = key.find(CKA_MODULUS);
        const size_t modulusSize = modulus != key.end() ? modulus->second.size() : 0;
        if (input.size() > modulusSize) {
            return CKR_DATA_LEN_RANGE;
        }
        // A decrypted PKCS#1 block gives back less than the modulus.
        size =
            operation.kind == Operating::Decrypting && mechanism == CKM_RSA_PKCS ? 32 : modulusSize;
    } else {
        return CKR_KEY_TYPE_INCONSISTENT;
    }
    output = outputOf(input, size, mechanism);
    return CKR_OK;
}

CK_RV StandInModule::operationInit(Operating kind, CK_MECHANISM_PTR mechanism,
                                   CK_OBJECT_HANDLE key) {
    // There is one slot per kind, indexed in Operating's order. Signing and digesting can be
    // active together, but a second signing Init fails until the first ends.
    Operation& active = m_operations[static_cast<int>(kind)];
    if (active.active) {
        return CKR_OPERATION_ACTIVE;
    }
    if (mechanism == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    Operation operation;
    operation.active = true;
    operation.kind = kind;
    operation.mechanism = mechanism->mechanism;
    operation.key = key;
    Bytes probe;
    // The empty-input probe refuses a bad mechanism or key at Init, not at the output call. On
    // failure the slot stays inactive.
    const CK_RV rv = soundOutput(operation, {}, probe);
    if (rv != CKR_OK) {
        return rv;
    }
    active = operation;
    return CKR_OK;
}

CK_RV StandInModule::operationUpdate(CK_BYTE_PTR data, CK_ULONG length) {
    // Updates always feed the digesting slot, whatever operation is running.
    Operation& operation = m_operations[static_cast<int>(Operating::Digesting)];
    if (!operation.active) {
        return CKR_OPERATION_NOT_INITIALIZED;
    }
    operation.data.insert(operation.data.end(), data, data + length);
    return CKR_OK;
}

CK_RV StandInModule::operationOutput(Answer where, const Bytes* input, CK_BYTE_PTR out,
                                     CK_ULONG_PTR outLength) {
    // Any Answer other than Signature, Decrypted or Encrypted selects the digesting slot.
    const Operating kind = where == Answer::Signature   ? Operating::Signing
                           : where == Answer::Decrypted ? Operating::Decrypting
                           : where == Answer::Encrypted ? Operating::Encrypting
                                                        : Operating::Digesting;
    Operation& operation = m_operations[static_cast<int>(kind)];
    if (!operation.active) {
        return CKR_OPERATION_NOT_INITIALIZED;
    }
    Bytes output;
    // A null input marks a final, which works over the data gathered by the updates.
    CK_RV rv = soundOutput(operation, input != nullptr ? *input : operation.data, output);
    if (rv != CKR_OK) {
        // A refused output ends the operation.
        operation = Operation{};
        return rv;
    }
    // made() runs before the copy, so both the copied bytes and the answered length follow any
    // change it makes.
    made(where, output);
    const CK_ULONG room = out != nullptr ? *outLength : 0;
    if (out != nullptr) {
        // Only what fits is copied. For example, with a 64-byte output and room 32, the first 32
        // bytes are written, CKR_BUFFER_TOO_SMALL is set, and answer() still receives length 64.
        std::copy_n(output.begin(), std::min<size_t>(room, output.size()), out);
        rv = room < output.size() ? CKR_BUFFER_TOO_SMALL : CKR_OK;
    }
    CK_ULONG length = output.size();
    // answer() gets the sound length and code and may replace both. What it returns is what the
    // caller sees, and it also decides below whether the operation stays active.
    rv = answer(where, operation.mechanism, room, length, rv);
    *outLength = length;
    // Only a length query or a short buffer keeps the operation.
    if (!(rv == CKR_BUFFER_TOO_SMALL || (rv == CKR_OK && out == nullptr))) {
        // Any other code, including one an override returns, ends the operation. An override that
        // answers CKR_BUFFER_TOO_SMALL keeps it active even when the buffer was big enough.
        operation = Operation{};
    }
    return rv;
}

// Template attributes are copied as given. CKA_CLASS and CKA_VALUE are then set last, overriding
// any the template held. The handle is the next 1-based index from addObject.
CK_OBJECT_HANDLE StandInModule::newSecretKey(CK_ATTRIBUTE_PTR templ, CK_ULONG count, Bytes value) {
    Object key;
    for (CK_ULONG i = 0; i < count; ++i) {
        const auto* bytes = static_cast<const unsigned char*>(templ[i].pValue);
        key[templ[i].type] = Bytes(bytes, bytes + templ[i].ulValueLen);
    }
    key[CKA_CLASS] = ulongBytes(CKO_SECRET_KEY);
    key[CKA_VALUE] = std::move(value);
    return addObject(std::move(key));
}

CK_RV StandInModule::deriveKey(CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE base,
                               CK_ATTRIBUTE_PTR templ, CK_ULONG count, CK_OBJECT_HANDLE_PTR key) {
    // The base must be an existing private key. The mechanism type is not checked here; only its
    // parameter's shape is.
    if (mechanism == nullptr || base == 0 || base > m_objects.size() ||
        ulongOf(m_objects[base - 1], CKA_CLASS) != CKO_PRIVATE_KEY) {
        return CKR_KEY_HANDLE_INVALID;
    }
    const Bytes input = parameterBytes(mechanism);
    if (input.empty()) {
        return CKR_MECHANISM_PARAM_INVALID;
    }
    // CKM_TV_KEG derives 64 bytes and every other mechanism 32, salted by the mechanism type so
    // each one gives its own value.
    const size_t size = mechanism->mechanism == CKM_TV_KEG ? 64 : 32;
    *key = newSecretKey(templ, count, outputOf(input, size, mechanism->mechanism));
    return CKR_OK;
}

CK_RV StandInModule::unwrapKey(CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE unwrapping,
                               CK_BYTE_PTR wrapped, CK_ULONG wrappedLength, CK_ATTRIBUTE_PTR templ,
                               CK_ULONG count, CK_OBJECT_HANDLE_PTR key) {
    // The unwrapping key only has to exist; its class and type are not checked.
    if (mechanism == nullptr || unwrapping == 0 || unwrapping > m_objects.size() ||
        m_objects[unwrapping - 1].empty()) {
        return CKR_UNWRAPPING_KEY_HANDLE_INVALID;
    }
    // Only GOST 28147 key wrap with exactly 36 wrapped bytes is accepted. The unwrapped value is
    // 32 bytes made from the wrapped ones.
    if (mechanism->mechanism != CKM_GOST28147_KEY_WRAP || wrappedLength != 36) {
        return CKR_WRAPPED_KEY_INVALID;
    }
    *key = newSecretKey(templ, count,
                        outputOf(Bytes(wrapped, wrapped + wrappedLength), 32, CKM_GOST28147));
    return CKR_OK;
}
