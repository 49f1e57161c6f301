/*
 * Picks the key family that runs a cryptographic operation, and checks before it starts that the
 * mechanism, key class, family and permission attribute all fit. check runs when an operation is
 * initialised and refuses a bad mechanism parameter early through each family's own checker. sign,
 * verify, encrypt and decrypt later pick the family again from CKA_KEY_TYPE and hand the work
 * over. A key with no CKA_KEY_TYPE or an unknown one fails with CKR_KEY_TYPE_INCONSISTENT.
 */
#include "crypto_dispatch.h"

#include "ck_error.h"
#include "ec_family.h"
#include "gost28147_family.h"
#include "gost_family.h"
#include "mechanism_table.h"
#include "rsa_family.h"
#include "tv_pkcs11_vendor.h"

namespace softtoken {
namespace crypto_dispatch {

namespace {

enum class Family { Rsa, Ec, Gost, Gost28147 };

Family familyOf(const Attributes& key) {
    switch (key.getUlongOr(CKA_KEY_TYPE, CK_UNAVAILABLE_INFORMATION)) {
        case CKK_RSA:
            return Family::Rsa;
        case CKK_EC:
            return Family::Ec;
        case CKK_GOSTR3410:
        case CKK_TV_GOSTR3410_512:
            return Family::Gost;
        case CKK_GOST28147:
            return Family::Gost28147;
        default:
            throw CkError(CKR_KEY_TYPE_INCONSISTENT);
    }
}

// Sign and verify ask the family's signing table, encrypt and decrypt its cipher table. EC and
// GOST R 34.10 keys serve only signing and GOST 28147 keys only ciphers, so CKM_ECDSA with
// Use::Encrypt gives false.
bool familyServes(Family f, Use use, CK_MECHANISM_TYPE type) {
    const bool signing = use == Use::Sign || use == Use::Verify;
    switch (f) {
        case Family::Rsa:
            return signing ? rsa_family::handlesSign(type) : rsa_family::handlesCipher(type);
        case Family::Ec:
            return signing && ec_family::handlesSign(type);
        case Family::Gost:
            return signing && gost_family::handlesSign(type);
        case Family::Gost28147:
            return !signing && gost28147_family::handlesCipher(type);
    }
    return false;
}

}  // namespace

void check(Use use, const Mechanism& m, const Attributes& key) {
    // Both tables are indexed by the Use value, so their order must match Sign, Verify, Encrypt,
    // Decrypt in the enum.
    static const CK_FLAGS flagOf[] = {CKF_SIGN, CKF_VERIFY, CKF_ENCRYPT, CKF_DECRYPT};
    static const CK_ATTRIBUTE_TYPE attrOf[] = {CKA_SIGN, CKA_VERIFY, CKA_ENCRYPT, CKA_DECRYPT};
    const int i = static_cast<int>(use);
    require(mechanism_table::supports(m.type, flagOf[i]), CKR_MECHANISM_INVALID);
    const CK_OBJECT_CLASS cls = key.getUlongOr(CKA_CLASS, CK_UNAVAILABLE_INFORMATION);
    const bool wantsPrivate = use == Use::Sign || use == Use::Decrypt;
    // A secret key passes the class test for all four uses. A public or private key must be
    // private for Sign and Decrypt and public for Verify and Encrypt.
    if (cls != CKO_SECRET_KEY) {
        require(cls == (wantsPrivate ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY),
                CKR_KEY_TYPE_INCONSISTENT);
    }
    const Family family = familyOf(key);
    require(familyServes(family, use, m.type), CKR_KEY_TYPE_INCONSISTENT);
    // A key without the attribute counts as not permitting the use; this is checked after the
    // family, so a mismatched family reports CKR_KEY_TYPE_INCONSISTENT first.
    require(key.getBool(attrOf[i], false), CKR_KEY_FUNCTION_NOT_PERMITTED);
    // A parameter the final call would refuse is refused now: the operation does not start.
    switch (family) {
        case Family::Rsa:
            rsa_family::checkParameter(m);
            break;
        case Family::Gost:
            gost_family::checkSignParameter(m);
            break;
        case Family::Gost28147:
            gost28147_family::checkParameter(m);
            break;
        case Family::Ec:
            ec_family::checkSignParameter(m);
            break;
    }
}

Bytes sign(const Mechanism& m, const Attributes& key, const Bytes& data) {
    switch (familyOf(key)) {
        case Family::Rsa:
            return rsa_family::sign(m, key, data);
        case Family::Ec:
            return ec_family::sign(m, key, data);
        case Family::Gost:
            return gost_family::sign(m, key, data);
        default:
            throw CkError(CKR_KEY_TYPE_INCONSISTENT);
    }
}

bool verify(const Mechanism& m, const Attributes& key, const Bytes& data, const Bytes& signature) {
    switch (familyOf(key)) {
        case Family::Rsa:
            return rsa_family::verify(m, key, data, signature);
        case Family::Ec:
            return ec_family::verify(m, key, data, signature);
        case Family::Gost:
            return gost_family::verify(m, key, data, signature);
        default:
            throw CkError(CKR_KEY_TYPE_INCONSISTENT);
    }
}

Bytes encrypt(const Mechanism& m, const Attributes& key, const Bytes& data) {
    // Every key that is not RSA goes to GOST 28147 here; check has already refused the
    // signing-only families for ciphers.
    if (familyOf(key) == Family::Rsa) {
        return rsa_family::encrypt(m, key, data);
    }
    return gost28147_family::encrypt(m, key, data);
}

Bytes decrypt(const Mechanism& m, const Attributes& key, const Bytes& data) {
    if (familyOf(key) == Family::Rsa) {
        return rsa_family::decrypt(m, key, data);
    }
    return gost28147_family::decrypt(m, key, data);
}

}  // namespace crypto_dispatch
}  // namespace softtoken
