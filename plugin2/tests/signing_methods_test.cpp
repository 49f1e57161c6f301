// npTavinelPlugin's sign and verify on the software token: GOST signatures judged by certtool
// --p7-verify, RSA ones by openssl cms -verify, a signature time-stamped by the loopback
// authority, and certtool's and openssl's own signatures verified, a changed byte not.
#include "TokenPageFixture.h"

#include "support/loopback_tsa.h"

using namespace pagetest;

namespace {

class SigningMethodsTest : public TokenPageTest {
protected:
    // certtool's verdict on a Base64 signature, trusting the key's certificate; the data of a
    // detached signature is given.
    static coretest::RunResult certtoolVerify(const std::string& signature, const std::string& id,
                                              const std::string* data = nullptr) {
        std::string command =
            "certtool --p7-verify --verify-allow-broken --inder "
            "--load-ca-certificate '" +
            path(id + ".pem") + "' --infile '" + writeDecoded(signature, "signature.p7") + "'";
        if (data != nullptr) {
            coretest::writeText(path("data.bin"), *data);
            command += " --load-data '" + path("data.bin") + "'";
        }
        return coretest::runCommand(command);
    }

    // openssl's verdict on a Base64 RSA signature; the content it found goes to content.out.
    static coretest::RunResult opensslVerify(const std::string& signature,
                                             const std::string* data = nullptr) {
        std::string command = "openssl cms -verify -binary -inform DER -in '" +
                              writeDecoded(signature, "signature.der") + "' -CAfile '" +
                              path("04.pem") + "' -out '" + path("content.out") + "'";
        if (data != nullptr) {
            coretest::writeText(path("data.bin"), *data);
            command += " -content '" + path("data.bin") + "'";
        }
        return coretest::runCommand(command);
    }

    // The Base64 of a DER file.
    static std::string base64File(const std::string& file) {
        return base64(coretest::readText(file));
    }

    // The page's trust list: the certificate of a key, or a PEM file, as a page array.
    static FB::VariantMap trusting(const std::string& pemText) {
        return FB::VariantMap{{"CA", array({pemText})}};
    }
};

TEST_F(SigningMethodsTest, GostSignaturesVerifyWithCerttool) {
    const std::string data = "документ для подписи\n";
    for (const char* id : {kGost2001, kGost256}) {
        const std::string attached =
            text("sign", {kDevice, handle(id), data, 0, FB::VariantMap{{"addSignTime", true}}});
        const coretest::RunResult a = certtoolVerify(attached, id);
        EXPECT_EQ(a.status, 0) << id << "\n" << a.output;

        const std::string detached =
            text("sign", {kDevice, handle(id), data, 0, FB::VariantMap{{"detached", "yes"}}});
        const coretest::RunResult d = certtoolVerify(detached, id, &data);
        EXPECT_EQ(d.status, 0) << id << "\n" << d.output;
        const std::string changed = "Документ для подписи\n";
        EXPECT_NE(certtoolVerify(detached, id, &changed).status, 0) << id;
    }
}

TEST_F(SigningMethodsTest, RsaSignaturesOfEachDataFormatVerifyWithOpensslCms) {
    const std::string data = "RSA signed data";
    const std::string attached =
        text("sign", {kDevice, handle(kRsa), data, 0, FB::VariantMap{{"rsaHashAlgorithm", 32}}});
    const coretest::RunResult a = opensslVerify(attached);
    EXPECT_EQ(a.status, 0) << a.output;
    EXPECT_EQ(coretest::readText(path("content.out")), data);

    // The page's Base64 is signed as the bytes it stands for.
    const std::string fromBase64 = text(
        "sign", {kDevice, handle(kRsa), base64(data), 1, FB::VariantMap{{"rsaHashAlgorithm", 64}}});
    EXPECT_EQ(opensslVerify(fromBase64).status, 0);
    EXPECT_EQ(coretest::readText(path("content.out")), data);

    // A digest the page made: SHA-256 of the data as hexadecimal pairs, detached only.
    std::string digest = coretest::run("printf '%s' '" + data + "' | openssl dgst -sha256 -r");
    digest = digest.substr(0, 64);
    std::string pairs;
    for (size_t i = 0; i < digest.size(); i += 2) {
        pairs += (pairs.empty() ? "" : ":") + digest.substr(i, 2);
    }
    const std::string fromHash =
        text("sign", {kDevice, handle(kRsa), pairs, 2,
                      FB::VariantMap{{"rsaHashAlgorithm", 32}, {"detached", true}}});
    const coretest::RunResult h = opensslVerify(fromHash, &data);
    EXPECT_EQ(h.status, 0) << h.output;
    const std::string changed = data + ".";
    EXPECT_NE(opensslVerify(fromHash, &changed).status, 0);
}

TEST_F(SigningMethodsTest, TimeStampedSignatureFromTheLoopbackAuthority) {
    const std::string tsa = path("tsa");
    coretest::run("mkdir -p '" + tsa + "'");
    coretest::ChildProcess server;
    const std::string base = coretest::startLoopbackTsa(tsa, TV_TSA_SERVER, server);
    ASSERT_FALSE(base.empty());
    const auto stampOptions = [&](const std::string& caFile) {
        return FB::VariantMap{
            {"addSignTime", true},
            {"tspOptions", object({{"url", base + "/tsp"},
                                   {"digestAlg", 32},
                                   {"cert", true},
                                   {"CA", array({coretest::readText(tsa + "/" + caFile)})}})}};
    };
    // The options object is read one turn later and the authority list inside it one more.
    const auto stamped =
        invoke("sign", {kDevice, handle(kGost256), "stamped", 0, stampOptions("ca.crt")});
    EXPECT_EQ(stamped->state(), State::pending);
    const std::string ended = outcome(stamped);
    ASSERT_EQ(stamped->state(), State::resolved) << ended;
    const std::string signature = stamped->value().convert_cast<std::string>();
    const coretest::RunResult checked = certtoolVerify(signature, kGost256);
    EXPECT_EQ(checked.status, 0) << checked.output;
    const std::string printed = coretest::run("openssl cms -cmsout -print -inform DER -in '" +
                                              writeDecoded(signature, "stamped.der") + "'");
    EXPECT_TRUE(contains(printed, "unsignedAttrs:")) << printed;
    EXPECT_TRUE(contains(printed, "id-smime-aa-timeStampToken")) << printed;

    // An authority the page does not trust: the time-stamp check fails the signing.
    EXPECT_EQ(call("sign", {kDevice, handle(kGost256), "stamped", 0, stampOptions("other-ca.crt")}),
              "rejected 53");
}

TEST_F(SigningMethodsTest, OutsideSignaturesVerifyAndChangedOnesDoNot) {
    // certtool: a GOST R 34.10-2012 CA-less signer of its own.
    coretest::writeText(path("signer.tmpl"),
                        "cn = certtool signer\nca\ncert_signing_key\nsigning_key\n"
                        "expiration_days = 30\n");
    const std::string d = "cd '" + s_dir + "' && ";
    const coretest::RunResult made = coretest::runCommand(
        "(" + d + "certtool --generate-privkey --key-type=gost12-256 --outfile signer.key && " + d +
        "certtool --generate-self-signed --load-privkey signer.key --template signer.tmpl "
        "--outfile signer.pem)");
    ASSERT_EQ(made.status, 0) << made.output;
    const std::string data = "signed outside\n";
    coretest::writeText(path("outside.txt"), data);
    for (const char* kind : {"--p7-sign", "--p7-detached-sign"}) {
        const coretest::RunResult signedData = coretest::runCommand(
            d + "certtool " + kind +
            " --outder --load-privkey signer.key --load-certificate signer.pem --infile "
            "outside.txt --outfile outside.p7");
        ASSERT_EQ(signedData.status, 0) << signedData.output;
        const std::string cms = base64File(path("outside.p7"));
        FB::VariantMap options = trusting(coretest::readText(path("signer.pem")));
        if (std::string(kind) == "--p7-detached-sign") {
            options["data"] = data;
            EXPECT_EQ(call("verify", {kDevice, cms, options}), "true") << kind;
            options["data"] = data + ".";
            EXPECT_EQ(call("verify", {kDevice, cms, options}), "false") << kind;
        } else {
            EXPECT_EQ(call("verify", {kDevice, cms, options}), "true") << kind;
            std::string der = Base64::decode<std::string>(cms);
            const size_t at = der.find(data);
            ASSERT_NE(at, std::string::npos);
            der[at] ^= 0x01;
            EXPECT_EQ(call("verify", {kDevice, base64(der), options}), "false") << kind;
        }
    }

    // openssl cms: the RSA key's own certificate as signer, the page's data in Base64.
    const coretest::RunResult rsaSigned = coretest::runCommand(
        d + "openssl cms -sign -binary -outform DER -signer 04.pem -inkey 04.key -in outside.txt " +
        "-out rsa.p7");
    ASSERT_EQ(rsaSigned.status, 0) << rsaSigned.output;
    FB::VariantMap options = trusting(pem(kRsa));
    options["data"] = base64(data);
    options["base64"] = true;
    EXPECT_EQ(call("verify", {kDevice, base64File(path("rsa.p7")), options}), "true");
    options["data"] = base64(data + ".");
    EXPECT_EQ(call("verify", {kDevice, base64File(path("rsa.p7")), options}), "false");

    // A signature of the plug-in's own, checked without the signer's chain.
    const std::string own = text("sign", {kDevice, handle(kGost256), data, 0, FB::VariantMap()});
    EXPECT_EQ(call("verify", {kDevice, own, FB::VariantMap{{"verifyCertificate", false}}}), "true");
}

}  // namespace
