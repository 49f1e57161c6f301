// cmsSign: the CMS SignedData (RFC 5652) of the core's signing operation: a new attached or
// detached signature over data or over a given hash, or one more signer on an existing SignedData,
// with the optional workstation attributes and an RFC 3161 time-stamp of the signature value.
// Used by QuorvexCore::sign; runs under the core's lock since the key usually lives on a token.
#pragma once

#include <openssl/cms.h>

#include <boost/optional.hpp>

#include <vector>

#include "DataFormat.h"
#include "TspOptions.h"
#include "tv/openssl_handles.h"

class Pkcs11DeviceBase;

// content is the data, the digest itself (DATA_FORMAT_HASH), or empty to co-sign an attached
// existingDer over its own content; existingDer is empty for a new SignedData. flags are OpenSSL's
// CMS_ flags (CMS_DETACHED, CMS_NOCERTS, CMS_NOATTR, CMS_NOSMIMECAP, CMS_CADES, CMS_BINARY).
// eContentType is null for id-data. The device is only used to verify a time-stamp token.
// Throws on every failure; the result is never null.
openssl::CmsContentInfoPtr cmsSign(X509* certificate, EVP_PKEY* key, STACK_OF(X509) * certificates,
                                   const std::vector<unsigned char>& content,
                                   const std::vector<unsigned char>& existingDer,
                                   unsigned int flags, const EVP_MD* digest, DataFormat format,
                                   bool addSystemInfo, bool addSecurityProductsInfo,
                                   const ASN1_OBJECT* eContentType,
                                   const boost::optional<TspOptions>& tspOptions,
                                   const Pkcs11DeviceBase* device);
