// The PKI core as the core's fuzz targets drive it: a QuorvexCore over a stand-in process context
// and device (GoogleMock), logged in, whose one key is the fixed GOST fuzz key in software and
// whose certificate is the fuzz key's. Made once per fuzz process; the tvgost engine is loaded
// first, as the plug-ins do.
#pragma once

#include <gmock/gmock.h>

#include <openssl/err.h>
#include <openssl/pem.h>

#include <boost/make_shared.hpp>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "Certificate.h"
#include "Exception.h"
#include "QuorvexCore.h"
#include "gost-fuzz-key.h"
#include "gost-fuzz-setup.h"
#include "support/MockCrypto.h"
#include "tv/openssl_handles.h"

namespace tvfuzz {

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

struct CoreStage {
    openssl::EvpPkeyPtr key;
    boost::shared_ptr<CertificateBase> certificate;
    std::unique_ptr<::testing::NiceMock<MockDevice>> device;
    std::unique_ptr<::testing::NiceMock<MockCrypto>> crypto;
    std::unique_ptr<QuorvexCore> core;
};

// Loads tvgost and makes the stage; it lives as long as the process.
inline CoreStage* makeCoreStage() {
    using ::testing::_;
    using ::testing::Return;
    startTvgost();
    auto* stage = new CoreStage;
    const openssl::BioPtr source(BIO_new_mem_buf(kFuzzGostKeyPem, -1));
    stage->key.reset(PEM_read_bio_PrivateKey(source.get(), nullptr, nullptr, nullptr));
    if (!stage->key) {
        std::abort();
    }
    stage->certificate = boost::make_shared<Certificate>(kFuzzGostCertPem, 1);
    stage->device = std::make_unique<::testing::NiceMock<MockDevice>>();
    stage->crypto = std::make_unique<::testing::NiceMock<MockCrypto>>();
    const auto key = boost::make_shared<FuzzKey>(stage->key.get());
    ON_CALL(*stage->crypto, device(_, _)).WillByDefault(Return(stage->device.get()));
    ON_CALL(*stage->crypto, setEngineSession(_)).WillByDefault(Return(true));
    ON_CALL(*stage->device, isLoggedIn()).WillByDefault(Return(true));
    ON_CALL(*stage->device, certificate(_)).WillByDefault(Return(stage->certificate));
    ON_CALL(*stage->device, key(::testing::An<const std::string&>())).WillByDefault(Return(key));
    ON_CALL(*stage->device, key(::testing::An<const boost::shared_ptr<CertificateBase>&>()))
        .WillByDefault(Return(key));
    stage->core = std::make_unique<QuorvexCore>(stage->crypto.get());
    ::testing::Mock::AllowLeak(stage->device.get());
    ::testing::Mock::AllowLeak(stage->crypto.get());
    return stage;
}

// Runs one core call; the core's refusals are expected, anything else is a finding. A validity
// date the calendar does not have (day 32, a year past 9999) is refused by the date library,
// whose error the core passes on as it is.
template <typename Call>
void quietly(Call&& call) {
    try {
        call();
    } catch (const Exception&) {
    } catch (const std::out_of_range&) {
    }
    ERR_clear_error();
}

}  // namespace tvfuzz
