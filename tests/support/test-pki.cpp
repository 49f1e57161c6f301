// Test certificates through the openssl command line.
#include "support/test-pki.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include "support/test-folder.h"

namespace {

// The command's output is discarded, so a failure is reported only through the thrown command
// text. Any nonzero status throws, including the shell not finding openssl.
void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
        throw std::runtime_error("failed: " + command);
    }
}

}  // namespace

TestPki makeTestPki() {
    TestPki pki;
    pki.dir = testing_support::makeTestFolder("proxy-pki");
    const std::string d = pki.dir + "/";
    pki.caCert = d + "ca.pem";
    pki.otherCaCert = d + "other-ca.pem";
    pki.rsaCert = d + "rsa.pem";
    pki.rsaKey = d + "rsa.key";
    pki.ecCert = d + "ec.pem";
    pki.ecKey = d + "ec.key";
    {
        // The inner scope closes the stream, which flushes server.ext before the signing commands
        // read it through -extfile.
        std::ofstream ext(d + "server.ext");
        ext << "basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n"
               "extendedKeyUsage=serverAuth\n";
    }
    const std::string caSubj = " -subj /CN=Proxy-Test-CA";
    // This makes two unrelated self-signed CAs. Only ca.key signs the server certificates, so
    // otherCaCert lets tests check that verification fails.
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -keyout " +
        d + "ca.key -out " + pki.caCert + caSubj);
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -keyout " +
        d + "other-ca.key -out " + pki.otherCaCert + " -subj /CN=Other-Test-CA");
    const auto server = [&](const std::string& algorithm, const std::string& key,
                            const std::string& cert) {
        run("openssl req -new -newkey " + algorithm + " -nodes -keyout " + key + " -out " + cert +
            ".csr -subj /CN=localhost");
        run("openssl x509 -req -in " + cert + ".csr -CA " + pki.caCert + " -CAkey " + d +
            "ca.key -CAcreateserial -days 2 -extfile " + d + "server.ext -out " + cert);
    };
    server("rsa:2048", pki.rsaKey, pki.rsaCert);
    // The algorithm string carries its own -pkeyopt, which is spliced right after -newkey.
    server("ec -pkeyopt ec_paramgen_curve:P-256", pki.ecKey, pki.ecCert);
    return pki;
}
