// Fuzzes the CMS messages a page hands the core: a signature to verify (as it is, and as a
// detached one over fixed data), an envelope to open and a SignedData to co-sign, through the
// core's operations over a stand-in device whose only key is the fixed GOST fuzz key. A message
// the core calls verified must verify with OpenSSL's CMS_verify against a store of the same
// anchor (its signer's chain checked unless the call said not to); seeds signed by a stranger's
// self-signed certificate must fail the chain.
#include <openssl/cms.h>
#include <openssl/x509_vfy.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Util.h"
#include "core-fuzz-stage.h"

namespace {

using tvfuzz::quietly;

tvfuzz::CoreStage* g_stage = nullptr;

// Aborts unless OpenSSL verifies the message the core verified: detached ones over "fuzz".
void checkVerified(const uint8_t* data, size_t size, bool detached, bool chainChecked) {
    const unsigned char* cursor = data;
    const openssl::CmsContentInfoPtr cms(
        d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(size)));
    openssl::X509StorePtr store(X509_STORE_new());
    if (!cms || !store || X509_STORE_add_cert(store.get(), g_stage->certificate->x509()) != 1) {
        std::abort();  // the core read it
    }
    // A buffering BIO: OpenSSL 3.0's CMS_verify loses its copy of a memory BIO on bad data.
    const openssl::BioPtr content(BIO_push(BIO_new(BIO_f_buffer()), BIO_new_mem_buf("fuzz", 4)));
    const unsigned flags = CMS_BINARY | (chainChecked ? 0 : CMS_NO_SIGNER_CERT_VERIFY);
    if (CMS_verify(cms.get(), nullptr, store.get(), detached ? content.get() : nullptr, nullptr,
                   flags) != 1) {
        std::fprintf(stderr, "verified a message that OpenSSL's own check refuses\n");
        std::abort();
    }
    ERR_clear_error();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_stage = tvfuzz::makeCoreStage();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    QuorvexCore& core = *g_stage->core;
    const std::string message = Base64::encode(data, static_cast<unsigned int>(size));
    const std::vector<std::string> anchors = {tvfuzz::kFuzzGostCertPem};
    bool verified = false;
    quietly([&] { verified = core.verify(0, message, "", {}, anchors, {}, {}); });
    if (verified) {
        checkVerified(data, size, false, true);
    }
    verified = false;
    quietly([&] {
        verified = core.verify(0, message, "fuzz", {}, anchors, {}, {{"verifyCertificate", false}});
    });
    if (verified) {
        checkVerified(data, size, true, false);
    }
    quietly([&] { core.cmsDecrypt(0, "01", message); });
    quietly([&] {
        core.sign(0, "handle", {}, "", message, boost::none, DATA_FORMAT_PLAIN, boost::none, {},
                  boost::none);
    });
    quietly([&] {
        core.sign(0, "handle", {}, "fuzz", message, boost::none, DATA_FORMAT_PLAIN, boost::none,
                  {{"detached", true}, {"addSignTime", true}}, boost::none);
    });
    return 0;
}
