/*
 * Checks the key material of an imported object by its class and key type, completing RSA keys,
 * and leaves objects that are not keys untouched.
 */
#include "key_import.h"

#include "ck_error.h"
#include "ec_family.h"
#include "gost_family.h"
#include "rsa_family.h"
#include "tv_pkcs11_vendor.h"

namespace softtoken {
namespace key_import {

void checkKeyMaterial(Attributes& a) {
    const CK_OBJECT_CLASS cls = a.getUlong(CKA_CLASS);
    // Objects other than private, public and secret keys return without any check.
    if (cls != CKO_PRIVATE_KEY && cls != CKO_PUBLIC_KEY && cls != CKO_SECRET_KEY) {
        return;
    }
    // Read outside the try, so an error here passes through with its own code.
    const CK_KEY_TYPE type = a.getUlong(CKA_KEY_TYPE);
    try {
        switch (type) {
            case CKK_RSA:
                if (cls == CKO_PRIVATE_KEY) {
                    rsa_family::completeImported(a);
                } else {
                    rsa_family::completeImportedPublic(a);
                }
                break;
            case CKK_EC:
                ec_family::toEcKey(a);
                break;
            case CKK_GOSTR3410:
            case CKK_TV_GOSTR3410_512: {
                const size_t size = gost_family::curveOf(a).size;
                // A private GOST value is one coordinate wide and a public one holds X and Y, so a
                // 64-byte curve needs 64 and 128 bytes.
                const size_t expected = cls == CKO_PRIVATE_KEY ? size : 2 * size;
                require(a.get(CKA_VALUE).size() == expected, CKR_ATTRIBUTE_VALUE_INVALID);
                break;
            }
            case CKK_GOST28147:
                require(a.get(CKA_VALUE).size() == 32, CKR_ATTRIBUTE_VALUE_INVALID);
                break;
            case CKK_GENERIC_SECRET:
                // Only reads CKA_VALUE; its length is not checked.
                a.get(CKA_VALUE);
                break;
            default:
                // Any other key type is refused as an invalid value.
                throw CkError(CKR_ATTRIBUTE_VALUE_INVALID);
        }
    } catch (const CkError& e) {
        // Template errors and CKR_ATTRIBUTE_VALUE_INVALID keep their code; every other CkError,
        // CKR_DOMAIN_PARAMS_INVALID for instance, is reported as CKR_ATTRIBUTE_VALUE_INVALID.
        if (e.rv() == CKR_TEMPLATE_INCOMPLETE || e.rv() == CKR_ATTRIBUTE_VALUE_INVALID ||
            e.rv() == CKR_TEMPLATE_INCONSISTENT) {
            throw;
        }
        throw CkError(CKR_ATTRIBUTE_VALUE_INVALID);
    }
}

}  // namespace key_import
}  // namespace softtoken
