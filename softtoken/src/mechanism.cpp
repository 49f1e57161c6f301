/*
 * Copies a caller's CK_MECHANISM into an owned Mechanism. For the RSA PSS and OAEP types it also
 * decodes the fixed parameter struct into the hash, MGF, salt length and label fields. Every other
 * type keeps only its raw parameter bytes.
 */
#include "mechanism.h"

#include <cstring>

#include "ck_error.h"

namespace softtoken {

Mechanism Mechanism::fromCk(const CK_MECHANISM* mech) {
    require(mech != nullptr, CKR_ARGUMENTS_BAD);
    // A null parameter pointer is accepted only with length zero. In that case param stays empty,
    // which is why p is tested again before copying.
    require(mech->pParameter != nullptr || mech->ulParameterLen == 0, CKR_MECHANISM_PARAM_INVALID);
    Mechanism m;
    m.type = mech->mechanism;
    const auto* p = static_cast<const unsigned char*>(mech->pParameter);
    if (p != nullptr) {
        m.param.assign(p, p + mech->ulParameterLen);
    }
    switch (m.type) {
        case CKM_RSA_PKCS_PSS:
        case CKM_SHA1_RSA_PKCS_PSS:
        case CKM_SHA224_RSA_PKCS_PSS:
        case CKM_SHA256_RSA_PKCS_PSS:
        case CKM_SHA384_RSA_PKCS_PSS:
        case CKM_SHA512_RSA_PKCS_PSS: {
            // The length must match the struct exactly before memcpy, so a shorter buffer is never
            // over-read. The struct is filled from the owned copy, not from the caller's buffer.
            require(m.param.size() == sizeof(CK_RSA_PKCS_PSS_PARAMS), CKR_MECHANISM_PARAM_INVALID);
            CK_RSA_PKCS_PSS_PARAMS pss;
            std::memcpy(&pss, m.param.data(), sizeof pss);
            m.hashAlg = pss.hashAlg;
            m.mgf = pss.mgf;
            m.saltLen = pss.sLen;
            break;
        }
        case CKM_RSA_PKCS_OAEP: {
            require(m.param.size() == sizeof(CK_RSA_PKCS_OAEP_PARAMS), CKR_MECHANISM_PARAM_INVALID);
            CK_RSA_PKCS_OAEP_PARAMS oaep;
            std::memcpy(&oaep, m.param.data(), sizeof oaep);
            m.hashAlg = oaep.hashAlg;
            m.mgf = oaep.mgf;
            // The label is copied out of caller memory here, because pSourceData is not kept. A
            // specified source of length zero reaches the else branch and leaves the label empty.
            // That branch accepts only source 0 or CKZ_DATA_SPECIFIED.
            if (oaep.source == CKZ_DATA_SPECIFIED && oaep.ulSourceDataLen > 0) {
                require(oaep.pSourceData != nullptr, CKR_MECHANISM_PARAM_INVALID);
                const auto* src = static_cast<const unsigned char*>(oaep.pSourceData);
                m.label.assign(src, src + oaep.ulSourceDataLen);
            } else {
                require(oaep.source == 0 || oaep.source == CKZ_DATA_SPECIFIED,
                        CKR_MECHANISM_PARAM_INVALID);
            }
            break;
        }
        default:
            break;
    }
    return m;
}

}  // namespace softtoken
