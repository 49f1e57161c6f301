// Software tokens for the tests of the host's token layer: a private token folder per test, tokens
// filled through softtoken-util, certtool and pkcs11-tool at test time, and tvengine as OpenSSL's
// default engine (GOST keys in certificates, token-backed keys, GOST TLS suites).
#pragma once

#include <string>
#include <vector>

namespace token_testing {

constexpr const char* kUserPin = "12345678";

// Loads tvengine and makes it OpenSSL's default for every method, once per process.
void useTvengine();

// Standard output of a shell command; a non-zero exit fails the test.
std::string run(const std::string& command);

// A certtool GOST R 34.10-2012 CA in a folder: ca.crt, ca.key.
struct CerttoolCa {
    std::string dir;
    std::string cert;
    std::string key;
};
CerttoolCa makeCerttoolCa(const std::string& dir);
// A certificate for `cn` over the public key of `keyHolderCert` (a certificate of the key),
// issued by the CA; `extraTemplate` lines go into certtool's template. Returns the PEM file.
std::string issueForKeyOf(const CerttoolCa& ca, const std::string& keyHolderCert,
                          const std::string& cn, const std::string& file,
                          const std::string& extraTemplate = "tls_www_client\nsigning_key\n");

class SoftTokenFolder {
public:
    // Makes the folder and points TV_SOFTTOKEN_DIR and TVLINK_PKCS11_MODULE at it and at the
    // software token module.
    SoftTokenFolder();
    ~SoftTokenFolder();
    SoftTokenFolder(const SoftTokenFolder&) = delete;
    SoftTokenFolder& operator=(const SoftTokenFolder&) = delete;

    const std::string& path() const { return m_path; }
    // A scratch file name in the folder's sibling work folder.
    std::string file(const std::string& name) const { return m_work + "/" + name; }

    // softtoken-util with these arguments; the PINs come from the environment.
    std::string util(const std::string& arguments) const;
    // A new token in the slot; returns its serial number.
    std::string create(int slot, const std::string& label) const;
    // A GOST R 34.10-2012 256-bit key pair (type "2012-256", "2012-512" or "2001") with CKA_ID
    // `id` (hex); with a common name also a self-signed certificate of that id, written to
    // file(cn + ".pem").
    void genGost(int slot, const std::string& id, const std::string& cn = "",
                 const std::string& type = "2012-256") const;
    void importCert(int slot, const std::string& pemFile, const std::string& id) const;
    void importKey(int slot, const std::string& pemFile, const std::string& id) const;
    // Removes the certificate objects of the id (pkcs11-tool).
    void deleteCertificates(int slot, const std::string& id) const;
    // A certificate object whose value is `value`, not necessarily DER (raw PKCS#11 calls; no
    // other module may be initialised in the process meanwhile).
    void createRawCertificate(int slot, const std::vector<unsigned char>& id,
                              const std::vector<unsigned char>& value) const;
    // Copies the token of one slot into another (the same token seen twice).
    void copyToken(int fromSlot, int toSlot) const;

private:
    std::string m_path;
    std::string m_work;
};

}  // namespace token_testing
