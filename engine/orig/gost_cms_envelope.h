// The CMS envelope control of the GOST keys' ASN.1 methods: how a GOST key takes part in CMS
// enveloped data as key-transport or key-agreement recipient. Called from the pkey_ctrl of the
// GOST ASN.1 methods for ASN1_PKEY_CTRL_CMS_ENVELOPE.
#pragma once

#include <openssl/evp.h>

// p1: 1 decrypting, 0 encrypting; p2: the CMS_RecipientInfo. 1 on success, 0 on failure (-1
// when an encrypting recipient's algorithm parameters cannot be made).
int tv_eng_gost_cms_envelope(EVP_PKEY* pkey, long p1, void* p2);
