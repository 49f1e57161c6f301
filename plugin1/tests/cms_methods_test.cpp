// npQuorvex's CMS methods through the page object on a token with GOST and RSA keys: signatures
// checked by certtool --p7-verify (GOST) and openssl cms -verify (RSA), certtool's signatures
// verified, envelopes exchanged with openssl cms, a time-stamped signature from the loopback
// authority, and the option and argument errors of every signing and token-crypto method.
#include "KeyedPageFixture.h"

#include "ScriptObject.h"
#include "support/loopback_tsa.h"

using namespace keyedtest;

namespace {

class CmsMethodsTest : public KeyedPageTest {
protected:
    // Builds a script array on the page's host, the form in which the page receives lists such as
    // CA certificates and CRLs.
    FB::JSObjectPtr array(const FB::VariantList& items) {
        return FB::ScriptObject::makeArray(m_page->host, items);
    }

    // certtool's verdict on a base64 signature, trusting the token certificate of the key id.
    static coretest::RunResult certtoolVerify(const std::string& signature,
                                              const std::string& keyId,
                                              const std::string& data = "",
                                              const std::string& otherKeyId = "") {
        // The trust anchor file holds the PEM of the token certificate for keyId, followed by that
        // of otherKeyId when one is given, so that co-signed messages verify against both signers.
        std::string command =
            "certtool --p7-verify --verify-allow-broken --inder "
            "--load-ca-certificate '" +
            writeText(pem(keyId) + (otherKeyId.empty() ? "" : pem(otherKeyId)), "anchor.pem") +
            "' --infile '" + writeDer(signature, "signature.p7") + "'";
        // With data given, the signature is checked as detached over that content; without it,
        // certtool uses the embedded content.
        if (!data.empty()) {
            command += " --load-data '" + writeText(data, "data.bin") + "'";
        }
        // The result carries certtool's exit status and output; status 0 means the signature
        // verified.
        return coretest::runCommand(command);
    }

    static std::string cmsPrint(const std::string& signature) {
        // Prints openssl's structure dump of the DER message; tests search this text for
        // attributes and fields.
        return coretest::run("openssl cms -cmsout -print -inform DER -in '" +
                             writeDer(signature, "print.p7") + "'");
    }

    // A GOST 2012-256 CA and a signer of it made by certtool; the CA's PEM text.
    static std::string makeCerttoolSigner() {
        // The ca and cert_signing_key lines make the first certificate a CA able to sign the
        // signer's certificate below.
        writeText("cn = certtool GOST CA\nca\ncert_signing_key\nexpiration_days = 30\n",
                  "gca.tmpl");
        writeText("cn = certtool GOST signer\nsigning_key\nexpiration_days = 30\n", "gsigner.tmpl");
        // Each command is prefixed with a cd into the token directory, so the relative key,
        // template and certificate names resolve there. The && chain stops at the first failing
        // step.
        const std::string d = "cd '" + s_token->dir + "' && ";
        const coretest::RunResult made = coretest::runCommand(
            d + "certtool --generate-privkey --key-type=gost12-256 --outfile gca.key && " + d +
            "certtool --generate-self-signed --load-privkey gca.key --template gca.tmpl "
            "--outfile gca.pem && " +
            d + "certtool --generate-privkey --key-type=gost12-256 --outfile gsigner.key && " + d +
            "certtool --generate-certificate --load-privkey gsigner.key --load-ca-certificate "
            "gca.pem --load-ca-privkey gca.key --template gsigner.tmpl --outfile gsigner.pem");
        EXPECT_EQ(made.status, 0) << made.output;
        // Returns the CA's PEM text, which tests hand to verify as the CA option.
        return coretest::readText(path("gca.pem"));
    }

    // certtool's signature of the data (attached or detached) in base64.
    static std::string certtoolSign(const std::string& data, bool detached) {
        // certtoolSign relies on gsigner.key and gsigner.pem, so makeCerttoolSigner must have run
        // first in the same test.
        writeText(data, "cdata.txt");
        const coretest::RunResult made = coretest::runCommand(
            "cd '" + s_token->dir + "' && certtool " +
            (detached ? "--p7-detached-sign" : "--p7-sign") +
            " --outder --load-privkey gsigner.key --load-certificate gsigner.pem "
            "--infile cdata.txt --outfile c.p7");
        EXPECT_EQ(made.status, 0) << made.output;
        const auto der = coretest::readBytes(path("c.p7"));
        // The DER signature is returned as base64, the form verify accepts.
        return coretest::base64Of(der);
    }
};

TEST_F(CmsMethodsTest, OptionAndArgumentErrorsAreTheSameInBothModes) {
    const std::string gost = handle(coretest::kGost256Id);
    const std::string rsa = handle(coretest::kRsaId);
    // Options {} give an attached signature; adding detached gives a detached one. Both are used
    // below as inputs to verify.
    const std::string attached = unquote(call("sign", {kDevice, gost, "x", 0, FB::VariantMap()}));
    const std::string detached =
        unquote(call("sign", {kDevice, gost, "x", 0, FB::VariantMap{{"detached", true}}}));
    // An empty result would make the verify cases below test nothing.
    ASSERT_FALSE(attached.empty());
    // Eight zero bytes, used as a UKM of valid length whose value is refused.
    const std::string zeros = "00:00:00:00:00:00:00:00";
    // 95 characters is the length of 32 bytes in colon hex (32 * 3 - 1), but this string has a
    // single colon at index 2, e.g. "11:1111...".
    const std::string shortKey = std::string(95, '1').replace(2, 1, ":");
    const FB::VariantMap none;
    struct Case {
        const char* method;
        FB::VariantList args;
        const char* outcome;
    };
    // Each row gives the method, its arguments and the expected outcome. Data type 2 means a hash,
    // and "01:02" is far too short for one. The RSA key is refused both without an
    // rsaHashAlgorithm and with 7. RSA-only and unsupported options are refused on a GOST key. A
    // handle whose first byte is 00 is unknown (code 22).
    const Case cases[] = {
        {"sign", {kDevice, gost, "x", 3, none}, "code 2"},
        {"sign", {kDevice, gost, "01:02", 2, none}, "code 2"},
        {"sign", {kDevice, rsa, "x", 0, FB::VariantMap{{"rsaHashAlgorithm", 7}}}, "code 2"},
        {"sign", {kDevice, rsa, "x", 0, none}, "code 2"},
        {"sign", {kDevice, gost, "x", 0, FB::VariantMap{{"rsaHashAlgorithm", 32}}}, "code 2"},
        {"sign", {kDevice, gost, "x", 0, FB::VariantMap{{"addSystemInfo", true}}}, "code 2"},
        {"sign", {kDevice, gost, "x", 0, FB::VariantMap{{"eContentType", "1.2.3"}}}, "code 2"},
        {"sign",
         {kDevice, gost, "x", 0,
          FB::VariantMap{{"tspOptions", FB::VariantMap{{"url", "http://127.0.0.1:9/tsp"}}}}},
         "code 2"},
        {"sign", {kDevice, std::string(gost).replace(0, 2, "00"), "x", 0, none}, "code 22"},
        {"verify", {kDevice, "", none}, "code 2"},
        {"verify", {kDevice, attached, FB::VariantMap{{"data", "x"}}}, "code 2"},
        {"verify", {kDevice, detached, none}, "code 2"},
        {"cmsEncrypt", {kDevice, "x", pem(coretest::kRsaId), "d", none}, "code 2"},
        {"cmsEncrypt",
         {kDevice, "", pem(coretest::kRsaId), "d", FB::VariantMap{{"cipherAlgorithm", 5}}},
         "code 2"},
        {"cmsEncrypt", {kDevice, "", pem(coretest::kRsaId), "d", none}, "code 2"},
        {"cmsEncrypt",
         {kDevice, "", pem(coretest::kGost256Id), "d", FB::VariantMap{{"cipherAlgorithm", 4}}},
         "code 2"},
        {"cmsDecrypt", {kDevice, coretest::kGost256Id, "", none}, "code 2"},
        {"rawSign",
         {kDevice, coretest::kRsaId, "01", FB::VariantMap{{"hashAlgorithm", 7}}},
         "code 2"},
        {"rawSign", {kDevice, coretest::kRsaId, "01", none}, "code 2"},
        {"rawSign",
         {kDevice, coretest::kRsaId, "x", FB::VariantMap{{"computeHash", true}}},
         "code 29"},
        {"rawSign",
         {kDevice, coretest::kGost2001Id, "01", FB::VariantMap{{"hashAlgorithm", 2}}},
         "code 2"},
        {"digest", {kDevice, 3, "x", none}, "code 2"},
        {"digest", {kDevice + 7, 2, "", none}, "code 2"},
        {"digest", {kDevice, 32, "x", FB::VariantMap{{"useHardwareHash", true}}}, "code 2"},
        {"digest", {kDevice, 2, "not base64!", FB::VariantMap{{"base64", true}}}, "code 32"},
        {"derive", {kDevice, coretest::kGost256Id, shortKey, none}, "code 2"},
        {"derive",
         {kDevice, coretest::kGost256Id, shortKey, FB::VariantMap{{"ukm", zeros}}},
         "code 2"},
        {"derive",
         {kDevice, coretest::kGost256Id, shortKey, FB::VariantMap{{"ukm", "01:02"}}},
         "code 2"},
        {"derive",
         {kDevice, coretest::kGost256Id, shortKey, FB::VariantMap{{"ukm", ""}}},
         "code 2"},
        {"derive", {kDevice, coretest::kRsaId, shortKey, none}, "code 29"},
        {"authenticate", {kDevice, gost, ""}, "code 2"},
        {"authenticate", {kDevice, "", "text"}, "code 2"},
    };
    for (const Case& c : cases) {
        // The failure message names the method and prints the arguments, so a single failing row
        // can be identified among the many.
        EXPECT_EQ(both(c.method, c.args), c.outcome) << c.method << describe(FB::variant(c.args));
    }

    // A value of the wrong kind: bad parameters in callback mode, the platform's text otherwise.
    const Case wrongKinds[] = {
        {"sign", {kDevice, gost, "x", 0, FB::VariantMap{{"tspOptions", 5}}}, ""},
        {"verify", {kDevice, attached, FB::VariantMap{{"CA", 4}}}, ""},
        {"cmsEncrypt", {kDevice, "", 4, "d", none}, ""},
        {"derive", {kDevice, coretest::kGost256Id, shortKey, FB::VariantMap{{"ukm", none}}}, ""},
    };
    // The outcome field of these rows is left empty; the two expectations are written out in the
    // loop instead.
    for (const Case& c : wrongKinds) {
        EXPECT_EQ(call(c.method, c.args, true), "code 2") << c.method;
        // Outside callback mode the result is this literal text, not a number.
        EXPECT_EQ(call(c.method, c.args), "code Exception::defaultErrorCode()") << c.method;
    }
}

TEST_F(CmsMethodsTest, GostSignaturesVerifyWithCerttool) {
    const std::string gost = handle(coretest::kGost256Id);
    // Options {}: attached, with the signer's certificate, without signed attributes.
    const std::string plain =
        unquote(call("sign", {kDevice, gost, "signed on the page", 0, FB::VariantMap()}, true));
    const coretest::RunResult checked = certtoolVerify(plain, coretest::kGost256Id);
    EXPECT_EQ(checked.status, 0) << checked.output;
    const std::string printed = cmsPrint(plain);
    // The indentation matches openssl's -print layout, so this finds the signer info's own
    // signedAttrs field.
    EXPECT_TRUE(contains(printed, "signedAttrs:\n          <ABSENT>")) << printed;
    // CN=token key 02 is the fixture's certificate for the GOST 2012-256 key, embedded because the
    // defaults include the signer's certificate.
    EXPECT_TRUE(contains(printed, "CN=token key 02")) << printed;

    // Base64 data, detached, with the signing time and without the certificate.
    const std::string content = std::string("binary\0data", 11);
    const FB::VariantMap options{
        {"detached", true}, {"addSignTime", true}, {"addUserCertificate", false}};
    const std::string detached =
        unquote(call("sign", {kDevice, gost, base64(content), 1, options}));
    const std::string print = cmsPrint(detached);
    EXPECT_TRUE(contains(print, "signingTime")) << print;
    EXPECT_TRUE(contains(print, "certificates:\n      <ABSENT>")) << print;
    // A detached signature carries no encapsulated content.
    EXPECT_TRUE(contains(print, "eContent: <ABSENT>")) << print;

    // The hash made by the page's digest, signed as a hash: a detached signature of the data.
    const std::string hash =
        unquote(call("digest", {kDevice, 2, "hashed first", FB::VariantMap()}));
    const std::string ofHash =
        unquote(call("sign", {kDevice, gost, hash, 2, FB::VariantMap{{"detached", true}}}, true));
    // Error results are "code N" strings, so any "code" in the text means the call failed.
    ASSERT_EQ(ofHash.find("code"), std::string::npos) << ofHash;
    const coretest::RunResult hashChecked =
        certtoolVerify(ofHash, coretest::kGost256Id, "hashed first");
    EXPECT_EQ(hashChecked.status, 0) << hashChecked.output;
    // One changed character must make the check fail.
    EXPECT_NE(certtoolVerify(ofHash, coretest::kGost256Id, "hashed firsT").status, 0);

    // A second signer added to the first message, over its content.
    const std::string cosigned = unquote(call(
        "sign", {kDevice, handle(coretest::kGost512Id), "", 0, FB::VariantMap{{"CMS", plain}}}));
    ASSERT_EQ(cosigned.find("code"), std::string::npos) << cosigned;
    const coretest::RunResult bothChecked =
        certtoolVerify(cosigned, coretest::kGost256Id, "", coretest::kGost512Id);
    EXPECT_EQ(bothChecked.status, 0) << bothChecked.output;
    EXPECT_TRUE(contains(cmsPrint(cosigned), "CN=token key 03"));
}

TEST_F(CmsMethodsTest, RsaSignaturesVerifyWithOpenssl) {
    const std::string data = "RSA on the page";
    // rsaHashAlgorithm 32 is SHA-256, the same code as hash type 32 of the digest method, which is
    // what the sha256 check at the end confirms.
    const FB::VariantMap options{
        {"rsaHashAlgorithm", 32}, {"detached", true}, {"addSignTime", true}};
    const std::string signature =
        unquote(call("sign", {kDevice, handle(coretest::kRsaId), data, 0, options}, true));
    // -binary stops openssl from translating line endings in the content, and -content supplies
    // the detached data. The trust anchor is the fixture's RSA CA, which issued the token's RSA
    // certificate.
    const std::string command = "openssl cms -verify -binary -inform DER -in '" +
                                writeDer(signature, "rsa.p7") + "' -CAfile '" +
                                writeText(coretest::toPem(s_token->rsaCa.get()), "rsa-ca.pem") +
                                "' -out /dev/null -content ";
    const coretest::RunResult verified =
        coretest::runCommand(command + "'" + writeText(data, "rsa.txt") + "'");
    EXPECT_EQ(verified.status, 0) << verified.output;
    // Appending one character to the data must make verification fail.
    EXPECT_NE(coretest::runCommand(command + "'" + writeText(data + "!", "rsa.txt") + "'").status,
              0);
    EXPECT_TRUE(contains(cmsPrint(signature), "sha256"));
}

TEST_F(CmsMethodsTest, CerttoolSignaturesVerifyAndTamperedOnesDoNot) {
    // The signer must exist before certtoolSign runs.
    const std::string ca = makeCerttoolSigner();
    const std::string data = "signed by certtool";
    const std::string attached = certtoolSign(data, false);
    const std::string detached = certtoolSign(data, true);
    // The CA list as a page array, and as any object with "length".
    EXPECT_EQ(call("verify", {kDevice, attached, FB::VariantMap{{"CA", array({ca})}}}, true),
              "true");
    const auto arrayLike = FB::ScriptObject::makeObject(m_page->host, {{"length", 1}, {"0", ca}});
    EXPECT_EQ(
        call("verify", {kDevice, detached, FB::VariantMap{{"data", data}, {"CA", arrayLike}}}),
        "true");
    EXPECT_EQ(both("verify",
                   {kDevice, detached,
                    FB::VariantMap{{"data", base64(data)}, {"base64", true}, {"CA", array({ca})}}}),
              "true");
    // Detached data that differs by one character yields "false" rather than an error code.
    EXPECT_EQ(both("verify",
                   {kDevice, detached, FB::VariantMap{{"data", data + "!"}, {"CA", array({ca})}}}),
              "false");
    // One byte of the embedded content changed.
    auto der = Base64::decode<std::string>(attached);
    // Flips the lowest bit of the first content byte in the DER, turning "s" (0x73) into "r"
    // (0x72).
    der[der.find(data)] ^= 0x01;
    EXPECT_EQ(both("verify", {kDevice, base64(der), FB::VariantMap{{"CA", array({ca})}}}), "false");
    // Without its CA the chain fails, unless the certificate is not checked.
    EXPECT_NE(call("verify", {kDevice, attached, FB::VariantMap()}), "true");
    EXPECT_EQ(both("verify", {kDevice, attached, FB::VariantMap{{"verifyCertificate", false}}}),
              "true");
}

TEST_F(CmsMethodsTest, EnvelopesGoBothWaysWithOpenssl) {
    const std::string data = "secret for the page — ГОСТ";
    const std::string rsaPem = pem(coretest::kRsaId);
    const std::string rsaPemPath = writeText(rsaPem, "rsa.pem");
    // One PEM text, and an array holding it.
    for (const FB::variant& recipients : {FB::variant(rsaPem), FB::variant(array({rsaPem}))}) {
        const std::string envelope = unquote(
            call("cmsEncrypt",
                 {kDevice, "", recipients, data, FB::VariantMap{{"cipherAlgorithm", 16}}}, true));
        // rsa.key in the token directory is the private key of the token's RSA certificate, so
        // openssl can open the page's envelope outside the token.
        const coretest::RunResult opened =
            coretest::runCommand("openssl cms -decrypt -binary -inform DER -in '" +
                                 writeDer(envelope, "rsa.env") + "' -inkey '" + path("rsa.key") +
                                 "' -recip '" + rsaPemPath + "' -out '" + path("rsa.out") + "'");
        EXPECT_EQ(opened.status, 0) << opened.output;
        EXPECT_EQ(coretest::readText(path("rsa.out")), data);
    }

    // openssl's envelopes open on the page; a zero byte or text that is not UTF-8 (Latin-1
    // here) only as base64.
    const std::string binary = std::string("bin\0ary", 7);
    // The three inputs are UTF-8 text, bytes with a zero byte, and Latin-1 text whose 0xE9 byte is
    // not valid UTF-8.
    for (const std::string& plain : {data, binary, std::string("caf\xe9")}) {
        const coretest::RunResult made =
            coretest::runCommand("openssl cms -encrypt -binary -outform DER -aes256 -in '" +
                                 writeText(plain, "plain.bin") + "' -out '" + path("openssl.env") +
                                 "' '" + rsaPemPath + "'");
        ASSERT_EQ(made.status, 0) << made.output;
        const std::string envelope = coretest::base64Of(coretest::readBytes(path("openssl.env")));
        // With base64 the plaintext always comes back as its base64.
        EXPECT_EQ(both("cmsDecrypt",
                       {kDevice, coretest::kRsaId, envelope, FB::VariantMap{{"base64", true}}}),
                  "\"" + base64(plain) + "\"");
        // Without base64, only the UTF-8 text without a zero byte comes back as text; the other
        // two are code 2.
        EXPECT_EQ(both("cmsDecrypt", {kDevice, coretest::kRsaId, envelope, FB::VariantMap()}),
                  plain == data ? "\"" + data + "\"" : "code 2");
    }

    // GOST: opened by openssl with the tvgost engine and the key's software copy.
    const std::string softPem = pem(coretest::kSoftGostId);
    const std::string gostEnvelope = unquote(call(
        "cmsEncrypt", {kDevice, "", softPem, base64(binary), FB::VariantMap{{"base64", true}}}));
    const coretest::RunResult opened =
        coretest::runCommand("openssl cms -decrypt -binary -engine '" + std::string(TVGOST_MODULE) +
                             "' -inform DER -in '" + writeDer(gostEnvelope, "gost.env") +
                             "' -inkey '" + s_token->softGostKeyPath + "' -recip '" +
                             writeText(softPem, "soft.pem") + "' -out '" + path("gost.out") + "'");
    EXPECT_EQ(opened.status, 0) << opened.output;
    EXPECT_EQ(coretest::readText(path("gost.out")), binary);
}

TEST_F(CmsMethodsTest, TimeStampedSignatureCarriesTheAuthoritysToken) {
    const std::string tsaDir = path("tsa");
    coretest::run("mkdir -p '" + tsaDir + "'");
    coretest::ChildProcess server;
    // Starts the loopback time-stamp authority as a child process and returns its base URL; an
    // empty URL means it did not start.
    const std::string base = coretest::startLoopbackTsa(tsaDir, TV_TSA_SERVER, server);
    ASSERT_FALSE(base.empty());
    unsetenv("http_proxy");
    unsetenv("HTTP_PROXY");
    // Builds tspOptions for the loopback authority. digestAlg 32 asks for SHA-256, ca names a CA
    // file in the authority's directory whose PEM text becomes the CA array, and crls are passed
    // through as the CRL array.
    const auto tsp = [&](const std::string& ca, const FB::VariantList& crls = {}) {
        return FB::ScriptObject::makeObject(m_page->host,
                                            {{"url", base + "/tsp"},
                                             {"digestAlg", 32},
                                             {"cert", true},
                                             {"CA", array({coretest::readText(tsaDir + "/" + ca)})},
                                             {"CRL", array(crls)}});
    };
    const std::string gost = handle(coretest::kGost256Id);
    const std::string stamped =
        unquote(call("sign",
                     {kDevice, gost, "stamped", 0,
                      FB::VariantMap{{"addSignTime", true}, {"tspOptions", tsp("ca.crt")}}},
                     true));
    const std::string printed = cmsPrint(stamped);
    // The time-stamp token is stored as an unsigned attribute of the signer info.
    EXPECT_TRUE(contains(printed, "unsignedAttrs:")) << printed;
    EXPECT_TRUE(contains(printed, "id-smime-aa-timeStampToken")) << printed;
    // A token that does not chain to the page's authority is refused.
    EXPECT_EQ(
        both("sign", {kDevice, gost, "stamped", 0,
                      FB::VariantMap{{"addSignTime", true}, {"tspOptions", tsp("other-ca.crt")}}}),
        "code 53");

    // The authority's CA's CRLs, each the Base64 of its DER, check the returned token: one that
    // revokes the authority's certificate refuses it (X509_CERT_REVOKED). A PEM CRL is bad Base64.
    ASSERT_TRUE(coretest::makeTsaCrls(tsaDir));
    // Reads <name>.crl.der from the authority's directory and returns its base64, the form the CRL
    // option expects.
    const auto crl = [&](const std::string& name) {
        return coretest::base64Of(coretest::readBytes(tsaDir + "/" + name + ".crl.der"));
    };
    const auto signChecked = [&](const std::string& crlText) {
        return FB::VariantList{
            kDevice, gost, "stamped", 0,
            FB::VariantMap{{"addSignTime", true}, {"tspOptions", tsp("ca.crt", {crlText})}}};
    };
    const std::string checked = call("sign", signChecked(crl("empty")));
    // A successful sign returns a quoted string; an error would start with "code".
    ASSERT_EQ(checked.front(), '"') << checked;
    EXPECT_TRUE(contains(cmsPrint(unquote(checked)), "id-smime-aa-timeStampToken"));
    // The CRL that revokes the authority's certificate makes the whole sign fail with code 57.
    EXPECT_EQ(both("sign", signChecked(crl("revoked"))), "code 57");
    EXPECT_EQ(both("sign", signChecked(coretest::readText(tsaDir + "/empty.crl"))), "code 32");
}

}  // namespace
