// C_* entry points: key and key-pair generation, derivation, wrapping, random numbers.
#include <cerrno>
#include <cstring>

#include "crypto_dispatch.h"
#include "ec_family.h"
#include "entry_util.h"
#include "gost28147_family.h"
#include "gost_family.h"
#include "module.h"
#include "object_rules.h"
#include "rsa_family.h"
#include "sealing.h"
#include "tv_pkcs11_vendor.h"

using namespace softtoken;

namespace {

// Accepts a template whose CKA_CLASS is absent or already equal to cls, then writes cls so later
// steps can rely on the class being present. A template asking C_GenerateKey for CKO_DATA fails
// with CKR_TEMPLATE_INCONSISTENT.
void setClass(Attributes& a, CK_OBJECT_CLASS cls) {
    require(a.getUlongOr(CKA_CLASS, cls) == cls, CKR_TEMPLATE_INCONSISTENT);
    a.setUlong(CKA_CLASS, cls);
}

// Template attributes that only the token itself may set.
void refuseTokenSetAttributes(const Attributes& a) {
    // Any single attribute from this list fails the whole call with CKR_ATTRIBUTE_READ_ONLY. Every
    // caller in this file runs this before setClass and before any key material is made.
    for (const CK_ATTRIBUTE_TYPE t :
         {CKA_LOCAL, CKA_KEY_GEN_MECHANISM, CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE, CKA_VALUE,
          CKA_PRIVATE_EXPONENT, CKA_MODULUS, CKA_EC_POINT}) {
        require(!a.has(t), CKR_ATTRIBUTE_READ_ONLY);
    }
}

// A new secret key from a caller's template and its value.
Attributes secretKey(const Attributes& templ, CK_KEY_TYPE defaultType, Bytes value) {
    // The template is copied, its class forced, and CKA_KEY_TYPE defaulted to defaultType when
    // missing. A GOST 28147 key keeps exactly the first 32 bytes and needs at least that many. Any
    // other type is cut to CKA_VALUE_LEN when the template gives one, which must lie between 1 and
    // the value's size. A 64-byte secret with CKA_VALUE_LEN 16 keeps its first 16 bytes, while 0
    // or 65 is refused. Without CKA_VALUE_LEN the whole value is kept.
    Attributes a = templ;
    setClass(a, CKO_SECRET_KEY);
    a.setIfAbsent(CKA_KEY_TYPE, ulongBytes(defaultType));
    const CK_KEY_TYPE type = a.getUlong(CKA_KEY_TYPE);
    if (type == CKK_GOST28147) {
        require(value.size() >= 32, CKR_TEMPLATE_INCONSISTENT);
        value.resize(32);
    } else if (a.has(CKA_VALUE_LEN)) {
        const CK_ULONG len = a.getUlong(CKA_VALUE_LEN);
        require(len > 0 && len <= value.size(), CKR_TEMPLATE_INCONSISTENT);
        value.resize(len);
    }
    // Only these three key types are accepted, and the check comes after the value has been sized.
    require(type == CKK_GOST28147 || type == CKK_GENERIC_SECRET || type == CKK_TV_KEG_SECRET,
            CKR_TEMPLATE_INCONSISTENT);
    a.set(CKA_VALUE, std::move(value));
    return a;
}

Bytes secretValue(const Attributes& key) {
    // A missing class reads as 0 and fails, so only secret keys are wrapped. CKA_EXTRACTABLE
    // counts as true when absent.
    require(key.getUlongOr(CKA_CLASS, 0) == CKO_SECRET_KEY, CKR_KEY_NOT_WRAPPABLE);
    require(key.getBool(CKA_EXTRACTABLE, true), CKR_KEY_UNEXTRACTABLE);
    return key.get(CKA_VALUE);
}

// The CK_ECDH1_DERIVE_PARAMS of a derive mechanism; only the plain agreement (CKD_NULL) is served.
CK_ECDH1_DERIVE_PARAMS ecdhParams(const Mechanism& mm) {
    // The parameter must be exactly one struct long. It is copied into a local struct rather than
    // read in place, though the pointers inside still refer to the caller's memory.
    require(mm.param.size() == sizeof(CK_ECDH1_DERIVE_PARAMS), CKR_MECHANISM_PARAM_INVALID);
    CK_ECDH1_DERIVE_PARAMS p;
    std::memcpy(&p, mm.param.data(), sizeof p);
    require(p.kdf == CKD_NULL, CKR_MECHANISM_PARAM_INVALID);
    return p;
}

bool isRsaWrap(CK_MECHANISM_TYPE type) {
    return type == CKM_RSA_PKCS || type == CKM_RSA_PKCS_OAEP;
}

}  // namespace

extern "C" {

CK_RV C_GenerateKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech, CK_ATTRIBUTE_PTR templ,
                    CK_ULONG count, CK_OBJECT_HANDLE_PTR phKey) {
    Module& m = Module::instance();
    return m.call("C_GenerateKey", [&] {
        require(phKey != nullptr, CKR_ARGUMENTS_BAD);
        const Session& s = m.session(h);
        const Mechanism mm = Mechanism::fromCk(mech);
        // Only GOST 28147 key generation is served here, and it takes no parameter.
        require(mm.type == CKM_GOST28147_KEY_GEN, CKR_MECHANISM_INVALID);
        require(mm.param.empty(), CKR_MECHANISM_PARAM_INVALID);
        Attributes a = Attributes::fromTemplate(templ, count);
        refuseTokenSetAttributes(a);
        setClass(a, CKO_SECRET_KEY);
        object_rules::checkTemplate(a);
        gost28147_family::generate(a);
        // This is set after refuseTokenSetAttributes, so the token's own value is not caught by
        // that check.
        a.setUlong(CKA_KEY_GEN_MECHANISM, mm.type);
        // *phKey is written only once the object has been stored, so any earlier failure leaves it
        // untouched.
        object_rules::completeNewObject(a, object_rules::Origin::Generated);
        *phKey = m.storeObject(s, std::move(a));
        return CKR_OK;
    });
}

CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech, CK_ATTRIBUTE_PTR pubTempl,
                        CK_ULONG pubCount, CK_ATTRIBUTE_PTR privTempl, CK_ULONG privCount,
                        CK_OBJECT_HANDLE_PTR phPublic, CK_OBJECT_HANDLE_PTR phPrivate) {
    Module& m = Module::instance();
    return m.call("C_GenerateKeyPair", [&] {
        require(phPublic != nullptr && phPrivate != nullptr, CKR_ARGUMENTS_BAD);
        const Session& s = m.session(h);
        const Mechanism mm = Mechanism::fromCk(mech);
        // No key-pair mechanism here takes a parameter. Both templates pass the same checks before
        // the mechanism is examined, so a bad template fails even with an unknown mechanism.
        require(mm.param.empty(), CKR_MECHANISM_PARAM_INVALID);
        Attributes pub = Attributes::fromTemplate(pubTempl, pubCount);
        Attributes priv = Attributes::fromTemplate(privTempl, privCount);
        refuseTokenSetAttributes(pub);
        refuseTokenSetAttributes(priv);
        setClass(pub, CKO_PUBLIC_KEY);
        setClass(priv, CKO_PRIVATE_KEY);
        object_rules::checkTemplate(pub);
        object_rules::checkTemplate(priv);
        switch (mm.type) {
            case CKM_RSA_PKCS_KEY_PAIR_GEN:
                for (Attributes* a : {&pub, &priv}) {
                    // Each template may omit the key type or must already say CKK_RSA, and CKK_RSA
                    // is then written into both.
                    require(a->getUlongOr(CKA_KEY_TYPE, CKK_RSA) == CKK_RSA,
                            CKR_TEMPLATE_INCONSISTENT);
                    a->setUlong(CKA_KEY_TYPE, CKK_RSA);
                }
                // The modulus length comes from the public template. The public exponent is
                // optional there and is passed as empty bytes when absent.
                rsa_family::generate(pub.getUlong(CKA_MODULUS_BITS),
                                     pub.getOr(CKA_PUBLIC_EXPONENT, Bytes()), pub, priv);
                // CKA_MODULUS_BITS is removed from the private key once generation is done.
                priv.erase(CKA_MODULUS_BITS);
                break;
            case CKM_EC_KEY_PAIR_GEN:
                for (Attributes* a : {&pub, &priv}) {
                    require(a->getUlongOr(CKA_KEY_TYPE, CKK_EC) == CKK_EC,
                            CKR_TEMPLATE_INCONSISTENT);
                    a->setUlong(CKA_KEY_TYPE, CKK_EC);
                }
                // The curve is taken from the public template's CKA_EC_PARAMS.
                ec_family::generate(pub.get(CKA_EC_PARAMS), pub, priv);
                break;
            case CKM_GOSTR3410_KEY_PAIR_GEN:
            case CKM_TV_GOSTR3410_512_KEY_PAIR_GEN:
                // Both GOST mechanisms pass their own type to gost_family::generate, and unlike
                // the RSA and EC cases no key type is forced here.
                gost_family::generate(mm.type, pub, priv);
                break;
            default:
                throw CkError(CKR_MECHANISM_INVALID);
        }
        pub.setUlong(CKA_KEY_GEN_MECHANISM, mm.type);
        priv.setUlong(CKA_KEY_GEN_MECHANISM, mm.type);
        object_rules::completeNewObject(pub, object_rules::Origin::Generated);
        object_rules::completeNewObject(priv, object_rules::Origin::Generated);
        // storePair returns the public handle first and the private handle second.
        const auto handles = m.storePair(s, std::move(pub), std::move(priv));
        *phPublic = handles.first;
        *phPrivate = handles.second;
        return CKR_OK;
    });
}

CK_RV C_WrapKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE hWrappingKey,
                CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrapped, CK_ULONG_PTR pulWrappedLen) {
    Module& m = Module::instance();
    return m.call("C_WrapKey", [&] {
        require(pulWrappedLen != nullptr, CKR_ARGUMENTS_BAD);
        const Session& s = m.session(h);
        const Mechanism mm = Mechanism::fromCk(mech);
        // Each handle is opened with its own error code, so the caller can tell which one was bad.
        const Attributes& wrapping = m.openObject(s, hWrappingKey, CKR_WRAPPING_KEY_HANDLE_INVALID);
        const Attributes& key = m.openObject(s, hKey, CKR_KEY_HANDLE_INVALID);
        // CKA_WRAP must be present and true on the wrapping key, and absent counts as false.
        require(wrapping.getBool(CKA_WRAP, false), CKR_KEY_FUNCTION_NOT_PERMITTED);
        Bytes value = secretValue(key);
        Bytes wrapped;
        if (mm.type == CKM_GOST28147_KEY_WRAP) {
            // GOST 28147 key wrap accepts only a 32-byte key value.
            require(value.size() == 32, CKR_KEY_NOT_WRAPPABLE);
            wrapped = gost28147_family::wrap(mm, wrapping, value);
        } else if (isRsaWrap(mm.type)) {
            // RSA wrapping needs an RSA public key. A missing type or class reads as 0 and fails.
            require(wrapping.getUlongOr(CKA_KEY_TYPE, 0) == CKK_RSA &&
                        wrapping.getUlongOr(CKA_CLASS, 0) == CKO_PUBLIC_KEY,
                    CKR_WRAPPING_KEY_TYPE_INCONSISTENT);
            wrapped = rsa_family::encrypt(mm, wrapping, value);
        } else {
            throw CkError(CKR_MECHANISM_INVALID);
        }
        // The plaintext copy of the key is cleared as soon as it has been wrapped.
        wipe(value);
        // The wrap is computed on every call, so a length query followed by the real call wraps
        // the key twice.
        return putOutput(wrapped, pWrapped, pulWrappedLen);
    });
}

CK_RV C_UnwrapKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE hUnwrappingKey,
                  CK_BYTE_PTR pWrapped, CK_ULONG ulWrappedLen, CK_ATTRIBUTE_PTR templ,
                  CK_ULONG count, CK_OBJECT_HANDLE_PTR phKey) {
    Module& m = Module::instance();
    return m.call("C_UnwrapKey", [&] {
        require(phKey != nullptr, CKR_ARGUMENTS_BAD);
        const Session& s = m.session(h);
        const Mechanism mm = Mechanism::fromCk(mech);
        const Attributes& unwrapping =
            m.openObject(s, hUnwrappingKey, CKR_UNWRAPPING_KEY_HANDLE_INVALID);
        // CKA_UNWRAP must be present and true on the unwrapping key.
        require(unwrapping.getBool(CKA_UNWRAP, false), CKR_KEY_FUNCTION_NOT_PERMITTED);
        const Bytes wrapped = inputBytes(pWrapped, ulWrappedLen);
        Attributes a = Attributes::fromTemplate(templ, count);
        refuseTokenSetAttributes(a);
        // The template is checked in full before the wrapped data is opened, so a bad template
        // fails without decrypting anything.
        setClass(a, CKO_SECRET_KEY);
        object_rules::checkTemplate(a);
        Bytes value;
        CK_KEY_TYPE defaultType = CKK_GENERIC_SECRET;
        if (mm.type == CKM_GOST28147_KEY_WRAP) {
            value = gost28147_family::unwrap(mm, unwrapping, wrapped);
            // The default key type follows the mechanism: GOST 28147 here and generic secret for
            // RSA. The template's CKA_KEY_TYPE can override either one through secretKey.
            defaultType = CKK_GOST28147;
        } else if (isRsaWrap(mm.type)) {
            require(unwrapping.getUlongOr(CKA_KEY_TYPE, 0) == CKK_RSA &&
                        unwrapping.getUlongOr(CKA_CLASS, 0) == CKO_PRIVATE_KEY,
                    CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT);
            // Any CkError from RSA decryption is reported as CKR_WRAPPED_KEY_INVALID, so the
            // caller sees one code for every decryption failure.
            try {
                value = rsa_family::decrypt(mm, unwrapping, wrapped);
            } catch (const CkError&) {
                throw CkError(CKR_WRAPPED_KEY_INVALID);
            }
        } else {
            throw CkError(CKR_MECHANISM_INVALID);
        }
        Attributes key = secretKey(a, defaultType, std::move(value));
        // An unwrapped key is recorded with the Created origin, not Generated.
        object_rules::completeNewObject(key, object_rules::Origin::Created);
        *phKey = m.storeObject(s, std::move(key));
        return CKR_OK;
    });
}

CK_RV C_DeriveKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE hBaseKey,
                  CK_ATTRIBUTE_PTR templ, CK_ULONG count, CK_OBJECT_HANDLE_PTR phKey) {
    Module& m = Module::instance();
    return m.call("C_DeriveKey", [&] {
        require(phKey != nullptr, CKR_ARGUMENTS_BAD);
        const Session& s = m.session(h);
        const Mechanism mm = Mechanism::fromCk(mech);
        const Attributes& base = m.openObject(s, hBaseKey, CKR_KEY_HANDLE_INVALID);
        // Every derive mechanism here needs a private base key. A missing class reads as 0 and
        // fails.
        require(base.getUlongOr(CKA_CLASS, 0) == CKO_PRIVATE_KEY, CKR_KEY_TYPE_INCONSISTENT);
        Attributes a = Attributes::fromTemplate(templ, count);
        refuseTokenSetAttributes(a);
        setClass(a, CKO_SECRET_KEY);
        object_rules::checkTemplate(a);
        Bytes secret;
        CK_KEY_TYPE defaultType = CKK_GENERIC_SECRET;
        if (gost_family::handlesDerive(mm.type)) {
            // The result of kindOf is discarded.
            gost_family::kindOf(base);
            require(base.getBool(CKA_DERIVE, false), CKR_KEY_FUNCTION_NOT_PERMITTED);
            secret = gost_family::derive(mm, base);
            // Every GOST derive yields a GOST 28147 key by default except
            // CKM_TV_GOSTR3410_12_DERIVE_512, which keeps the generic secret type.
            if (mm.type != CKM_TV_GOSTR3410_12_DERIVE_512) {
                defaultType = CKK_GOST28147;
            }
        } else if (mm.type == CKM_TV_KEG) {
            require(base.getBool(CKA_DERIVE, false), CKR_KEY_FUNCTION_NOT_PERMITTED);
            // KEG reuses the ECDH1 parameter struct. Its public data may be up to 128 bytes and
            // its shared data up to 64, with both pointers non-null.
            const CK_ECDH1_DERIVE_PARAMS p = ecdhParams(mm);
            require(p.pPublicData != nullptr && p.ulPublicDataLen <= 128,
                    CKR_MECHANISM_PARAM_INVALID);
            require(p.pSharedData != nullptr && p.ulSharedDataLen <= 64,
                    CKR_MECHANISM_PARAM_INVALID);
            secret = gost_family::keg(base, Bytes(p.pPublicData, p.pPublicData + p.ulPublicDataLen),
                                      Bytes(p.pSharedData, p.pSharedData + p.ulSharedDataLen));
            defaultType = CKK_TV_KEG_SECRET;
        } else if (mm.type == CKM_ECDH1_DERIVE) {
            require(base.getUlongOr(CKA_KEY_TYPE, 0) == CKK_EC, CKR_KEY_TYPE_INCONSISTENT);
            require(base.getBool(CKA_DERIVE, false), CKR_KEY_FUNCTION_NOT_PERMITTED);
            const CK_ECDH1_DERIVE_PARAMS p = ecdhParams(mm);
            // Plain ECDH takes no shared data and needs non-empty public data. The result defaults
            // to a generic secret, so CKA_VALUE_LEN in the template can shorten it.
            require(p.ulSharedDataLen == 0, CKR_MECHANISM_PARAM_INVALID);
            require(p.pPublicData != nullptr && p.ulPublicDataLen > 0, CKR_MECHANISM_PARAM_INVALID);
            secret =
                ec_family::derive(base, Bytes(p.pPublicData, p.pPublicData + p.ulPublicDataLen));
        } else {
            throw CkError(CKR_MECHANISM_INVALID);
        }
        // secretKey applies CKA_VALUE_LEN or the 32-byte cut to the derived secret, and a GOST
        // 28147 type with a shorter secret fails there.
        Attributes key = secretKey(a, defaultType, std::move(secret));
        object_rules::completeNewObject(key, object_rules::Origin::Derived);
        *phKey = m.storeObject(s, std::move(key));
        return CKR_OK;
    });
}

CK_RV C_SeedRandom(CK_SESSION_HANDLE h, CK_BYTE_PTR, CK_ULONG) {
    Module& m = Module::instance();
    return m.call("C_SeedRandom", [&] {
        // The session handle is still checked, so a bad handle reports that error rather than
        // CKR_RANDOM_SEED_NOT_SUPPORTED. The seed bytes are ignored.
        m.session(h);
        return CKR_RANDOM_SEED_NOT_SUPPORTED;
    });
}

CK_RV C_GenerateRandom(CK_SESSION_HANDLE h, CK_BYTE_PTR pRandom, CK_ULONG len) {
    Module& m = Module::instance();
    return m.call("C_GenerateRandom", [&] {
        // A null buffer is allowed only with len 0, and len may not exceed 0x7fffffff, the largest
        // signed 32-bit value. The arguments are checked before the session.
        require((pRandom != nullptr || len == 0) && len <= 0x7fffffffUL, CKR_ARGUMENTS_BAD);
        m.session(h);
        sealing::fillRandom(pRandom, len);
        return CKR_OK;
    });
}

CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE) {
    // Both functions answer CKR_FUNCTION_NOT_PARALLEL without looking the session handle up.
    return Module::instance().call("C_GetFunctionStatus", [] { return CKR_FUNCTION_NOT_PARALLEL; });
}

CK_RV C_CancelFunction(CK_SESSION_HANDLE) {
    return Module::instance().call("C_CancelFunction", [] { return CKR_FUNCTION_NOT_PARALLEL; });
}

}  // extern "C"
