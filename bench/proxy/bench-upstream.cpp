// The proxy benchmark's remote site: the TLS test upstream with fresh certificates. Prints
// "PORT <n> CA <file>" and serves until its standard input ends.
#include <iostream>
#include <string>

#include "support/test-pki.h"
#include "support/tls-upstream.h"

int main() {
    const TestPki pki = makeTestPki();
    TlsUpstream upstream(pki.ecCert, pki.ecKey);
    std::cout << "PORT " << upstream.port() << " CA " << pki.caCert << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}
