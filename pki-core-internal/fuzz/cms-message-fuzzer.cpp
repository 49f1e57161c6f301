// Fuzzes the CMS messages a page hands the core: a signature to verify (as it is, and as a
// detached one over fixed data), an envelope to open and a SignedData to co-sign, through the
// core's operations over a stand-in device whose only key is the fixed GOST fuzz key.
#include <gmock/gmock.h>

#include <openssl/err.h>
#include <openssl/pem.h>

#include <boost/make_shared.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "Certificate.h"
#include "Exception.h"
#include "support/MockCrypto.h"
#include "QuorvexCore.h"
#include "Util.h"
#include "gost-fuzz-key.h"
#include "gost-fuzz-setup.h"
#include "tv/openssl_handles.h"

namespace {

using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;

// The fuzz key as a token key would be seen: it may derive, and it signs and decrypts in
// software.
class FuzzKey final : public PrivateKeyBase {
public:
    explicit FuzzKey(EVP_PKEY* key) : m_key(key) {}
    std::string label() const override { return "fuzz"; }
    std::string id() const override { return "01"; }
    bool getAttributeBool(Attribute) const override { return true; }
    KeyUsagePeriod getUsagePeriod() const override { return {}; }
    void setLabel(const std::string&) override {}
    EVP_PKEY* getEvpPkey() const override { return m_key; }
    PKCS11_key_st* pkcs11Key() const override { return nullptr; }

private:
    EVP_PKEY* m_key;
};

struct Stage {
    openssl::EvpPkeyPtr key;
    boost::shared_ptr<CertificateBase> certificate;
    std::unique_ptr<NiceMock<MockDevice>> device;
    std::unique_ptr<NiceMock<MockCrypto>> crypto;
    std::unique_ptr<QuorvexCore> core;
};

Stage* g_stage = nullptr;

Stage* makeStage() {
    auto* stage = new Stage;
    BIO* source = BIO_new_mem_buf(tvfuzz::kFuzzGostKeyPem, -1);
    stage->key.reset(PEM_read_bio_PrivateKey(source, nullptr, nullptr, nullptr));
    BIO_free(source);
    if (!stage->key) {
        std::abort();
    }
    stage->certificate = boost::make_shared<Certificate>(tvfuzz::kFuzzGostCertPem, 1);
    stage->device = std::make_unique<NiceMock<MockDevice>>();
    stage->crypto = std::make_unique<NiceMock<MockCrypto>>();
    const auto key = boost::make_shared<FuzzKey>(stage->key.get());
    ON_CALL(*stage->crypto, device(_, _)).WillByDefault(Return(stage->device.get()));
    ON_CALL(*stage->crypto, setEngineSession(_)).WillByDefault(Return(true));
    ON_CALL(*stage->device, isLoggedIn()).WillByDefault(Return(true));
    ON_CALL(*stage->device, certificate(_)).WillByDefault(Return(stage->certificate));
    ON_CALL(*stage->device, key(::testing::An<const std::string&>())).WillByDefault(Return(key));
    ON_CALL(*stage->device, key(::testing::An<const boost::shared_ptr<CertificateBase>&>()))
        .WillByDefault(Return(key));
    stage->core = std::make_unique<QuorvexCore>(stage->crypto.get());
    // The stage lives as long as the process.
    ::testing::Mock::AllowLeak(stage->device.get());
    ::testing::Mock::AllowLeak(stage->crypto.get());
    return stage;
}

template <typename Call>
void quietly(Call&& call) {
    try {
        call();
    } catch (const Exception&) {
    }
    ERR_clear_error();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    startTvgost();
    g_stage = makeStage();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    QuorvexCore& core = *g_stage->core;
    const std::string message = Base64::encode(data, static_cast<unsigned int>(size));
    const std::vector<std::string> anchors = {tvfuzz::kFuzzGostCertPem};
    quietly([&] { core.verify(0, message, "", {}, anchors, {}, {}); });
    quietly([&] {
        core.verify(0, message, "fuzz", {}, anchors, {}, {{"verifyCertificate", false}});
    });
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
