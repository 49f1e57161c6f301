// npQuorvex's certificate and system-store methods on the software token through the page
// object: certificates made by the openssl command line and by softtoken-util are imported,
// listed, read, parsed, labelled and deleted, and pkcs11-tool and openssl judge the results.
#include "TokenPageFixture.h"
#include "support/test_rsa_keys.h"

using namespace tokentest;

class CertificateMethodsTest : public TokenPageTest {
protected:
    // A self-signed RSA certificate made by openssl; its PEM file's path.
    std::string makeCertificate(const std::string& name, const std::string& extra = "") {
        // Spaces in the name become underscores in the file names, so "Root one" gives m_dir +
        // "/Root_one" with a .key and a .pem beside it.
        const std::string base = m_dir + "/" + boost::replace_all_copy(name, " ", "_");
        EXPECT_TRUE(coretest::writeTestRsaKey(base + ".key"));
        // The certificate is valid for 30 days, has subject CN=<name>, O=Test, and is signed by
        // its own key; extra is appended to the openssl req command, so callers can add -addext
        // options.
        p11test::run("openssl req -x509 -key " + base + ".key -out " + base +
                     ".pem -days 30 -subj '/CN=" + name + "/O=Test' " + extra);
        return base + ".pem";
    }

    // openssl's SHA-1 fingerprint of the certificate in the handle form.
    static std::string handleOf(const std::string& pem) {
        // openssl prints one line of the form "SHA1 Fingerprint=AB:CD:...", so everything after
        // '=' is the colon-separated hex of the 20 digest bytes (59 characters).
        const std::string line = p11test::run("openssl x509 -noout -fingerprint -sha1 -in " + pem);
        // The trailing newline is trimmed and the hex lower-cased, then the text is wrapped in
        // double quotes, because call() renders string results quoted. If no '=' were found, npos
        // + 1 wraps to 0 and the whole line would be kept.
        return "\"" + boost::to_lower_copy(boost::trim_copy(line.substr(line.find('=') + 1))) +
               "\"";
    }

    // Wraps text in double quotes, the form in which call() renders a string result.
    static std::string quoted(const std::string& text) { return "\"" + text + "\""; }
};

TEST_F(CertificateMethodsTest, ImportListReadLabelAndDelete) {
    const std::string pem = makeCertificate("Root one");
    const std::string handle = handleOf(pem);
    // Strips the surrounding quotes; handle-taking methods receive the bare colon-hex fingerprint.
    const std::string bare = handle.substr(1, handle.size() - 2);
    // Text around the armour and line breaks inside it are dropped.
    const std::string text = "issued today\n" + readFile(pem) + "\ntrailer";

    // Before login() the import is refused with code 19.
    EXPECT_EQ(both("importCertificate", {kDevice, text, 2}), "code 19");
    login();
    // Category 4 is refused with code 5, even when logged in.
    EXPECT_EQ(both("importCertificate", {kDevice, text, 4}), "code 5");
    // Text with no PEM block at all is code 32.
    EXPECT_EQ(both("importCertificate", {kDevice, "no certificate!", 2}), "code 32");
    // No key of the token belongs to it.
    EXPECT_EQ(both("importCertificate", {kDevice, text, 1}), "code 20");
    // The refused category-1 import above left nothing behind.
    EXPECT_EQ(call("enumerateCertificates", {kDevice, 1}), "[]");
    // A successful import returns the certificate's handle, which equals its SHA-1 fingerprint.
    EXPECT_EQ(call("importCertificate", {kDevice, text, 2}, true), handle);
    // A second import of the same certificate is code 6, even as a different category and without
    // the surrounding text.
    EXPECT_EQ(both("importCertificate", {kDevice, readFile(pem), 3}), "code 6");

    EXPECT_EQ(call("enumerateCertificates", {kDevice, 2}, true), "[" + handle + "]");
    // Category 7 holds nothing, so the certificate is listed only under the category it was
    // imported as.
    EXPECT_EQ(call("enumerateCertificates", {kDevice, 7}), "[]");
    // Reading needs no login.
    EXPECT_EQ(call("logout", {kDevice}), "undefined");
    // openssl x509 -in re-emits the certificate in its canonical PEM form; getCertificate must
    // return exactly that text.
    const std::string reread = p11test::run("openssl x509 -in " + pem);
    EXPECT_EQ(call("getCertificate", {kDevice, bare}, true), quoted(reread));
    // Hex digits are matched without regard to case.
    EXPECT_EQ(call("getCertificate", {kDevice, boost::to_upper_copy(bare)}), quoted(reread));
    // Dropping the first byte and its colon leaves 56 characters, which is no valid handle, so
    // code 2; dashes in place of colons and the empty string are refused the same way.
    EXPECT_EQ(both("getCertificate", {kDevice, bare.substr(3)}), "code 2");
    EXPECT_EQ(both("getCertificate", {kDevice, boost::replace_all_copy(bare, ":", "-")}), "code 2");
    EXPECT_EQ(both("getCertificate", {kDevice, ""}), "code 2");
    // Replacing the first byte with 00 keeps the handle well formed but matches no object, which
    // gives code 22 rather than 2.
    EXPECT_EQ(both("getCertificate", {kDevice, std::string(bare).replace(0, 2, "00")}), "code 22");

    const std::string serial = p11test::run("openssl x509 -noout -serial -in " + pem);
    std::string expected;
    // openssl prints "serial=<hex>"; the loop groups the digits in pairs with colons, so "1A2B3C"
    // becomes "1A:2B:3C", with openssl's case kept.
    const std::string digits = boost::trim_copy(serial.substr(serial.find('=') + 1));
    for (size_t i = 0; i < digits.size(); i += 2) {
        expected += (i != 0 ? ":" : "") + digits.substr(i, 2);
    }
    // Info type 0 asks for the serial number.
    EXPECT_EQ(call("getCertificateInfo", {kDevice, bare, 0}, true), "\"" + expected + "\"");
    // An unknown device is code 2 before the handle is ever looked up.
    EXPECT_EQ(both("getCertificateInfo", {kNoDevice, bare, 1}), "code 2");
    // The logout at the start of the reading steps is still in force, and labels need login (code
    // 19).
    EXPECT_EQ(both("getCertLabel", {kDevice, bare}), "code 19");

    login();
    // A certificate imported without a label carries the default label "Tavinel Plugin".
    EXPECT_EQ(call("getCertLabel", {kDevice, bare}), "\"Tavinel Plugin\"");
    EXPECT_EQ(call("setCertLabel", {kDevice, bare, "Root one"}, true), "undefined");
    EXPECT_EQ(call("getCertLabel", {kDevice, bare}, true), "\"Root one\"");
    // objects() is the object listing checked through pkcs11-tool; the spacing matches its
    // "label:" field, which shows the label reached the token object.
    EXPECT_NE(objects().find("label:      Root one"), std::string::npos);

    EXPECT_EQ(call("deleteCertificate", {kDevice, bare}, true), "undefined");
    // Deleting an object that is already gone is code 22, the same as an unknown handle.
    EXPECT_EQ(both("deleteCertificate", {kDevice, bare}), "code 22");
    EXPECT_EQ(call("enumerateCertificates", {kDevice, 2}), "[]");
    // No certificate object of any kind remains on the token.
    EXPECT_EQ(objects().find("Certificate Object"), std::string::npos);
}

TEST_F(CertificateMethodsTest, ACertificateOfATokenKeyTakesTheKeysIdAndUserCategory) {
    const std::string pem = m_dir + "/user.pem";
    // softtoken-util generates a GOST 2012-256 key with id 01ab on slot 0 together with a
    // certificate for it, and writes that certificate to pem.
    util("gen-gost --slot 0 --pin " + std::string(p11test::kUserPin) +
         " --type 2012-256 --id 01ab --cert 'Token user' --cert-out " + pem);
    // The fixture's token must be the only device, so that kDevice names slot 0.
    ASSERT_EQ(call("enumerateDevices", {}), "[0]");
    login();
    const std::string handle = handleOf(pem);
    const std::string bare = handle.substr(1, handle.size() - 2);
    // The key id comes back as colon hex, so 01ab is reported as "01:ab".
    EXPECT_EQ(call("getKeyByCertificate", {kDevice, bare}), "\"01:ab\"");
    EXPECT_EQ(call("deleteCertificate", {kDevice, bare}), "undefined");
    // Once the certificate is deleted, its handle no longer resolves (code 22).
    EXPECT_EQ(both("getKeyByCertificate", {kDevice, bare}), "code 22");

    // Imported as "unspecified", it is stored as the user's certificate of key 01ab.
    EXPECT_EQ(call("importCertificate", {kDevice, readFile(pem), 0}, true), handle);
    // Category 1 is where the user's certificates are listed.
    EXPECT_EQ(call("enumerateCertificates", {kDevice, 1}), "[" + handle + "]");
    EXPECT_EQ(call("getKeyByCertificate", {kDevice, bare}, true), "\"01:ab\"");
    const std::string listing = objects();
    const size_t certificate = listing.find("Certificate Object");
    ASSERT_NE(certificate, std::string::npos) << listing;
    // The search starts at the certificate object's position so that the ID line of the key
    // objects, listed earlier, cannot satisfy it.
    EXPECT_NE(listing.find("ID:         01ab", certificate), std::string::npos) << listing;

    // Without a key, "unspecified" becomes "other".
    const std::string other = makeCertificate("Other");
    EXPECT_EQ(call("importCertificate", {kDevice, readFile(other), 0}), handleOf(other));
    // Category 3 lists the "other" certificates.
    EXPECT_EQ(call("enumerateCertificates", {kDevice, 3}), "[" + handleOf(other) + "]");
}

TEST_F(CertificateMethodsTest, ParsedCertificatesCarryOnlyTheirFields) {
    // keyUsage is given in bit order here, so the parsed list can be matched in the same order.
    const std::string plain = makeCertificate("Plain", "-addext keyUsage=digitalSignature,cRLSign");
    // keyUsage is passed out of bit order and marked critical, extendedKeyUsage mixes a named
    // purpose with a bare OID, and certificatePolicies includes 2.5.29.32.0, the anyPolicy OID.
    const std::string rich =
        makeCertificate("Rich",
                        "-addext keyUsage=critical,keyCertSign,decipherOnly,keyAgreement "
                        "-addext extendedKeyUsage=clientAuth,1.2.3.4 "
                        "-addext certificatePolicies=1.2.3.5,2.5.29.32.0");
    // An empty string is code 2, not a parse error of the PEM decoder.
    EXPECT_EQ(both("parseCertificateFromString", {""}), "code 2");

    const std::string parsed = call("parseCertificateFromString", {readFile(plain)}, true);
    EXPECT_NE(parsed.find("extensions:{keyUsage:[\"digitalSignature\",\"cRLSign\"]}"),
              std::string::npos)
        << parsed;
    EXPECT_NE(parsed.find("subject:[{rdn:\"commonName\",value:\"Plain\"},{rdn:"
                          "\"organizationName\",value:\"Test\"}]"),
              std::string::npos)
        << parsed;
    EXPECT_NE(parsed.find("validNotBefore:\""), std::string::npos) << parsed;
    EXPECT_NE(parsed.find("text:\"Certificate:"), std::string::npos) << parsed;

    const std::string full = call("parseCertificateFromString", {readFile(rich)});
    // Extensions appear in name order. Key usages appear in the order of their X.509 bits, not in
    // the order given to openssl. anyPolicy is named, and unknown OIDs stay dotted.
    EXPECT_NE(full.find("extensions:{certificatePolicies:[\"1.2.3.5\",\"anyPolicy\"],"
                        "extKeyUsage:[\"clientAuth\",\"1.2.3.4\"],"
                        "keyUsage:[\"keyAgreement\",\"keyCertSign\",\"decipherOnly\"]}"),
              std::string::npos)
        << full;

    // The token's copy parses the same, without login.
    login();
    // The certificate is imported as category 2 and the returned handle keeps its quotes, so they
    // are stripped below.
    const std::string handle = call("importCertificate", {kDevice, readFile(plain), 2});
    EXPECT_EQ(call("logout", {kDevice}), "undefined");
    // The stored copy must parse to a result that is byte for byte the same as the parsed file.
    EXPECT_EQ(call("parseCertificate", {kDevice, handle.substr(1, handle.size() - 2)}, true),
              parsed);
}

TEST_F(CertificateMethodsTest, StoreMethodsReadTheRootStoreWhateverTheOptions) {
    const std::string store = m_dir + "/store";
    // The store has a ROOT and a MY directory; only the first certificate goes in ROOT.
    p11test::run("mkdir -p " + store + "/ROOT " + store + "/MY");
    const std::string root = makeCertificate("Store root");
    const std::string mine = makeCertificate("Mine");
    p11test::run("cp " + root + " " + store + "/ROOT/ && cp " + mine + " " + store + "/MY/");
    // Points the store methods at the test directory. The system CA directory is set to empty so
    // that no certificates from the machine join the listing.
    setenv("TV_CERT_STORE_DIR", store.c_str(), 1);
    setenv("TV_SYSTEM_CA_DIR", "", 1);
    // storeType 0 is passed, yet only the ROOT certificate is listed.
    const FB::VariantMap my{{"storeType", 0}};
    EXPECT_EQ(call("enumerateStoreCertificates", {my}, true), "[" + handleOf(root) + "]");
    const std::string handle = handleOf(root);
    EXPECT_EQ(call("getStoreCertificate", {handle.substr(1, handle.size() - 2), my}),
              quoted(p11test::run("openssl x509 -in " + root)));
    const std::string other = handleOf(mine);
    // The certificate in MY is unknown to getStoreCertificate (code 22).
    EXPECT_EQ(both("getStoreCertificate", {other.substr(1, other.size() - 2), my}), "code 22");
    // Both variables are removed so that later tests see the default store locations.
    unsetenv("TV_CERT_STORE_DIR");
    unsetenv("TV_SYSTEM_CA_DIR");
}
