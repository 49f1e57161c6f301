// OpenSSL's own verdict on a time-stamp response, the check the time-stamp fuzz targets hold every
// acceptance of the core to: a response the core takes must verify here too. Built from the
// request's fields by hand, not by the conversion the core uses, so a flag the core drops or a
// field it forgets to compare shows as a disagreement.
#pragma once

#include <openssl/err.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

#include "tv/openssl_handles.h"

namespace tvfuzz {

// Whether the response is granted, its token signed by a certificate that chains to the store
// (certificates, which may be null, as extra untrusted ones), of version 1, with a TSA name (if
// any) that is its signer's, and with the imprint (algorithm and digest), nonce and policy the
// request asked for.
inline bool opensslVerifies(TS_RESP* response, TS_REQ* request, STACK_OF(X509) * certificates,
                            openssl::X509StorePtr store) {
    const openssl::TsVerifyCtxPtr context(TS_VERIFY_CTX_new());
    if (!context) {
        return false;
    }
    TS_VERIFY_CTX_set_flags(context.get(),
                            TS_VFY_SIGNATURE | TS_VFY_VERSION | TS_VFY_IMPRINT | TS_VFY_SIGNER);
    TS_VERIFY_CTX_set_store(context.get(), store.release());
    if (certificates != nullptr) {
        TS_VERIFY_CTX_set_certs(context.get(), X509_chain_up_ref(certificates));
    }
    TS_MSG_IMPRINT* asked = TS_REQ_get_msg_imprint(request);
    const ASN1_OCTET_STRING* digest = TS_MSG_IMPRINT_get_msg(asked);
    auto* imprint = static_cast<unsigned char*>(
        OPENSSL_memdup(ASN1_STRING_get0_data(digest), ASN1_STRING_length(digest)));
    TS_VERIFY_CTX_set_imprint(context.get(), imprint, ASN1_STRING_length(digest));
    const bool verified =
        imprint != nullptr && TS_RESP_verify_response(context.get(), response) == 1;
    ERR_clear_error();
    if (!verified) {
        return false;
    }
    TS_TST_INFO* info = TS_RESP_get_tst_info(response);
    const ASN1_OBJECT* askedAlgorithm = nullptr;
    const ASN1_OBJECT* givenAlgorithm = nullptr;
    X509_ALGOR_get0(&askedAlgorithm, nullptr, nullptr, TS_MSG_IMPRINT_get_algo(asked));
    X509_ALGOR_get0(&givenAlgorithm, nullptr, nullptr,
                    TS_MSG_IMPRINT_get_algo(TS_TST_INFO_get_msg_imprint(info)));
    if (OBJ_cmp(askedAlgorithm, givenAlgorithm) != 0) {
        return false;
    }
    const ASN1_INTEGER* nonce = TS_REQ_get_nonce(request);
    const ASN1_INTEGER* givenNonce = TS_TST_INFO_get_nonce(info);
    if (nonce != nullptr && (givenNonce == nullptr || ASN1_INTEGER_cmp(nonce, givenNonce) != 0)) {
        return false;
    }
    const ASN1_OBJECT* policy = TS_REQ_get_policy_id(request);
    return policy == nullptr || OBJ_cmp(policy, TS_TST_INFO_get_policy_id(info)) == 0;
}

}  // namespace tvfuzz
