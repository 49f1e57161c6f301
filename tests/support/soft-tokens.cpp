// Software-token folders, certtool certificates and tvengine for the token-layer tests.
#include "support/soft-tokens.h"

#include <gtest/gtest.h>

#include <openssl/engine.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <stdexcept>

#include "pkcs11/module-path.h"
#include "pkcs11/module.h"
#include "support/softhsm-token.h"
#include "support/test-folder.h"
#include "tv_engine.h"

namespace token_testing {

// Runs the set-up once per process through std::call_once; if the lambda throws, call_once counts
// the call as not done, so the next caller tries the whole set-up again.
void useTvengine() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Initialises libcrypto without reading the OpenSSL configuration file, so nothing from a
        // configuration file is loaded before the engine becomes the default.
        OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
        if (tv_eng_load_engine() != 1) {
            throw std::runtime_error("tvengine does not load");
        }
        ENGINE* engine = tv_eng_get0_engine();
        // The engine is initialised before it is bound as the default for every method. Either
        // step failing throws, so no test goes on with OpenSSL's built-in methods by accident.
        if (ENGINE_init(engine) != 1 || ENGINE_set_default(engine, ENGINE_METHOD_ALL) != 1) {
            throw std::runtime_error("tvengine does not initialise");
        }
    });
}

// Goes through the shared runCommand, which pipes only standard output and adds a non-fatal test
// failure on a non-zero exit status. Callers that want error output too append 2>&1 themselves.
std::string run(const std::string& command) {
    return tavinel::pkcs11::testing::runCommand(command);
}

namespace {

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    // Checking the stream's state after the write catches both a file that could not be opened and
    // a failed write; either one throws.
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

}  // namespace

// The template makes a CA certificate (ca, cert_signing_key) valid for 30 days. The key must exist
// before the self-signed step loads it, so the two certtool runs keep this order. A failing step
// is only reported through run, and the paths are still returned.
CerttoolCa makeCerttoolCa(const std::string& dir) {
    CerttoolCa ca{dir, dir + "/ca.crt", dir + "/ca.key"};
    writeFile(dir + "/ca.tmpl",
              "cn = \"Tavinel Test GOST CA\"\nexpiration_days = 30\nca\n"
              "cert_signing_key\n");
    run("certtool --generate-privkey --key-type=gost12-256 --no-text --outfile '" + ca.key +
        "' 2>&1");
    run("certtool --generate-self-signed --no-text --load-privkey '" + ca.key + "' --template '" +
        dir + "/ca.tmpl' --outfile '" + ca.cert + "' 2>&1");
    return ca;
}

// The public key is taken from the key holder's certificate, and certtool issues over that public
// key alone, signing with the CA's key. Paths go inside single quotes for the shell and cn inside
// double quotes for the template, so none of them may contain its own quote character.
std::string issueForKeyOf(const CerttoolCa& ca, const std::string& keyHolderCert,
                          const std::string& cn, const std::string& file,
                          const std::string& extraTemplate) {
    const std::string pub = file + ".pub";
    const std::string tmpl = file + ".tmpl";
    run("certtool --pubkey-info --no-text --infile '" + keyHolderCert + "' --outfile '" + pub +
        "' 2>&1");
    // Each template field is one line, and extraTemplate is appended as it stands. Its last line
    // therefore needs its own newline, as the default "tls_www_client\nsigning_key\n" has.
    writeFile(tmpl, "cn = \"" + cn + "\"\nexpiration_days = 30\n" + extraTemplate);
    run("certtool --generate-certificate --no-text --load-pubkey '" + pub +
        "' --load-ca-certificate '" + ca.cert + "' --load-ca-privkey '" + ca.key +
        "' --template '" + tmpl + "' --outfile '" + file + "' 2>&1");
    return file;
}

// Both folders are made before the variables are set, so the module and softtoken-util find the
// token folder at first use. setenv's last argument 1 overwrites values an earlier test left
// behind.
SoftTokenFolder::SoftTokenFolder()
    : m_path(testing_support::makeTestFolder("softtoken")),
      m_work(testing_support::makeTestFolder("token-work")) {
    setenv("TV_SOFTTOKEN_DIR", m_path.c_str(), 1);
    setenv("TV_TEST_SO_PIN", "87654321", 1);
    setenv("TV_TEST_USER_PIN", kUserPin, 1);
    setenv(tavinel::pkcs11::kModulePathVariable, TV_SOFTTOKEN_MODULE, 1);
}

// Only the module path and the fault switch are unset here. The token folder and PIN variables
// stay set until the next SoftTokenFolder overwrites them.
SoftTokenFolder::~SoftTokenFolder() {
    unsetenv(tavinel::pkcs11::kModulePathVariable);
    unsetenv("TV_SOFTTOKEN_FAULTS");
}

// The 2>&1 makes softtoken-util's error messages part of the returned text, which create's parsing
// and the tests' checks read.
std::string SoftTokenFolder::util(const std::string& arguments) const {
    return run(std::string(TV_SOFTTOKEN_UTIL) + " " + arguments + " 2>&1");
}

std::string SoftTokenFolder::create(int slot, const std::string& label) const {
    util("create --slot " + std::to_string(slot) +
         " --so-pin-env TV_TEST_SO_PIN --pin-env TV_TEST_USER_PIN --label '" + label + "'");
    const std::string listing = util("list");
    std::smatch match;
    // For slot 1 the pattern needs "slot 1: " and then a quoted label. A line "slot 11: ..." does
    // not match, while slot 1: "Lib" serial 5F3A yields "5F3A".
    const std::regex line("slot " + std::to_string(slot) + ": \"[^\"]*\" serial ([^ \n]+)");
    if (!std::regex_search(listing, match, line)) {
        throw std::runtime_error("no serial for slot " + std::to_string(slot) + ": " + listing);
    }
    return match[1];
}

// With an empty cn only the key pair is made. Otherwise the certificate also lands in the work
// folder, where issueForKeyOf can take it as keyHolderCert.
void SoftTokenFolder::genGost(int slot, const std::string& id, const std::string& cn,
                              const std::string& type) const {
    std::string arguments = "gen-gost --slot " + std::to_string(slot) +
                            " --pin-env TV_TEST_USER_PIN --type " + type + " --id " + id;
    if (!cn.empty()) {
        arguments += " --cert '" + cn + "' --cert-out '" + file(cn + ".pem") + "'";
    }
    util(arguments);
}

void SoftTokenFolder::importCert(int slot, const std::string& pemFile,
                                 const std::string& id) const {
    util("import-cert --slot " + std::to_string(slot) + " --pin-env TV_TEST_USER_PIN --file '" +
         pemFile + "' --id " + id);
}

void SoftTokenFolder::importKey(int slot, const std::string& pemFile, const std::string& id) const {
    util("import-key --slot " + std::to_string(slot) + " --pin-env TV_TEST_USER_PIN --file '" +
         pemFile + "' --id " + id);
}

void SoftTokenFolder::deleteCertificates(int slot, const std::string& id) const {
    run(std::string("pkcs11-tool --module '") + TV_SOFTTOKEN_MODULE + "' --slot " +
        std::to_string(slot) + " --login --pin " + kUserPin + " --delete-object --type cert --id " +
        id + " 2>&1");
}

// Works through the module directly, so the value reaches CKA_VALUE byte for byte, whatever it
// holds. An ASSERT failure returns from this function at once.
void SoftTokenFolder::createRawCertificate(int slot, const std::vector<unsigned char>& id,
                                           const std::vector<unsigned char>& value) const {
    tavinel::pkcs11::Module module(TV_SOFTTOKEN_MODULE);
    CK_FUNCTION_LIST* f = module.functionList();
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(f->C_OpenSession(static_cast<CK_SLOT_ID>(slot), CKF_SERIAL_SESSION | CKF_RW_SESSION,
                               nullptr, nullptr, &session),
              CKR_OK);
    // The PIN, id and value are copied because C_Login and CK_ATTRIBUTE take non-const pointers.
    std::string pin = kUserPin;
    ASSERT_EQ(f->C_Login(session, CKU_USER, reinterpret_cast<unsigned char*>(&pin[0]), pin.size()),
              CKR_OK);
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    std::vector<unsigned char> idCopy = id;
    std::vector<unsigned char> valueCopy = value;
    CK_ATTRIBUTE attributes[] = {
        {CKA_CLASS, &cls, sizeof cls},
        {CKA_CERTIFICATE_TYPE, &type, sizeof type},
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_ID, idCopy.data(), idCopy.size()},
        {CKA_VALUE, valueCopy.data(), valueCopy.size()},
    };
    CK_OBJECT_HANDLE object = 0;
    // The count 5 must match the entries of attributes. CKA_TOKEN true keeps the object in the
    // token folder after the session closes.
    ASSERT_EQ(f->C_CreateObject(session, attributes, 5, &object), CKR_OK);
    f->C_CloseSession(session);
}

// Each token is the folder slot-<n> under the token folder. For example, copyToken(0, 2) copies
// slot-0 to copy-2 in the work folder, then moves it to slot-2.
void SoftTokenFolder::copyToken(int fromSlot, int toSlot) const {
    const std::string from = m_path + "/slot-" + std::to_string(fromSlot);
    const std::string staging = m_work + "/copy-" + std::to_string(toSlot);
    // Copied aside, then renamed in, so the token appears whole.
    run("cp -a '" + from + "' '" + staging + "' && mv '" + staging + "' '" + m_path + "/slot-" +
        std::to_string(toSlot) + "'");
}

}  // namespace token_testing
