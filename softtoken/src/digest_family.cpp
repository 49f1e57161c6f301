/*
 * Runs digest mechanisms, taking the GOST hashes through the gost module and all others through an
 * OpenSSL digest chosen by ossl::mdOfMechanism. gostHashOf is the one table that decides which
 * path a mechanism takes, so handles, checkMechanism and digest agree on it.
 */
#include "digest_family.h"

#include <optional>

#include "ck_error.h"
#include "gost_math.h"
#include "oid_util.h"
#include "ossl.h"
#include "tv_pkcs11_vendor.h"

namespace softtoken {
namespace digest_family {

namespace {

// The GOST hash of a digest mechanism; nothing for the OpenSSL ones.
std::optional<gost::Hash> gostHashOf(CK_MECHANISM_TYPE type) {
    switch (type) {
        case CKM_GOSTR3411:
            return gost::Hash::R3411_94_CryptoPro;
        case CKM_TV_GOSTR3411_12_256:
            return gost::Hash::Streebog256;
        case CKM_TV_GOSTR3411_12_512:
            return gost::Hash::Streebog512;
        default:
            return std::nullopt;
    }
}

}  // namespace

bool handles(CK_MECHANISM_TYPE type) {
    return gostHashOf(type).has_value() || ossl::mdOfMechanism(type) != nullptr;
}

void checkMechanism(const Mechanism& m) {
    require(handles(m.type), CKR_MECHANISM_INVALID);
    if (const std::optional<gost::Hash> hash = gostHashOf(m.type)) {
        // A GOST mechanism may carry the DER of its own hash OID as parameter, compared byte for
        // byte; a different OID is refused.
        require(m.param.empty() || m.param == oidToDer(gost::hashOid(*hash)),
                CKR_MECHANISM_PARAM_INVALID);
    } else {
        // OpenSSL digests take no parameter at all.
        require(m.param.empty(), CKR_MECHANISM_PARAM_INVALID);
    }
}

Bytes digest(const Mechanism& m, const Bytes& data) {
    if (const std::optional<gost::Hash> hash = gostHashOf(m.type)) {
        return gost::digest(*hash, data);
    }
    const EVP_MD* md = ossl::mdOfMechanism(m.type);
    // Guards a digest asked for a mechanism that was not vetted by checkMechanism.
    require(md != nullptr, CKR_MECHANISM_INVALID);
    return ossl::digest(md, data);
}

}  // namespace digest_family
}  // namespace softtoken
