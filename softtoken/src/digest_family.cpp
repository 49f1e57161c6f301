#include "digest_family.h"

#include "ck_error.h"
#include "gost_math.h"
#include "oid_util.h"
#include "ossl.h"
#include "tv_pkcs11_vendor.h"

namespace softtoken {
namespace digest_family {

namespace {
const char *gostOid(CK_MECHANISM_TYPE type)
{
    switch (type) {
    case CKM_GOSTR3411:
        return "1.2.643.2.2.30.1";
    case CKM_TV_GOSTR3411_12_256:
        return "1.2.643.7.1.1.2.2";
    case CKM_TV_GOSTR3411_12_512:
        return "1.2.643.7.1.1.2.3";
    default:
        return nullptr;
    }
}
} // namespace

bool handles(CK_MECHANISM_TYPE type)
{
    return gostOid(type) != nullptr || ossl::mdOfMechanism(type) != nullptr;
}

void checkMechanism(const Mechanism &m)
{
    require(handles(m.type), CKR_MECHANISM_INVALID);
    if (const char *oid = gostOid(m.type)) {
        require(m.param.empty() || m.param == oidToDer(oid), CKR_MECHANISM_PARAM_INVALID);
    } else {
        require(m.param.empty(), CKR_MECHANISM_PARAM_INVALID);
    }
}

Bytes digest(const Mechanism &m, const Bytes &data)
{
    switch (m.type) {
    case CKM_GOSTR3411:
        return gost::digest(gost::Hash::R3411_94_CryptoPro, data);
    case CKM_TV_GOSTR3411_12_256:
        return gost::digest(gost::Hash::Streebog256, data);
    case CKM_TV_GOSTR3411_12_512:
        return gost::digest(gost::Hash::Streebog512, data);
    default:
        break;
    }
    const EVP_MD *md = ossl::mdOfMechanism(m.type);
    require(md != nullptr, CKR_MECHANISM_INVALID);
    return ossl::digest(md, data);
}

} // namespace digest_family
} // namespace softtoken
