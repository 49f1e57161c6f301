// Trust anchors and intermediates from the store folders and the built-in roots.
#include "trust-store.h"

#include <functional>

#include "builtin-roots.h"
#include "logger.h"
#include "openssl/exception.h"
#include "openssl/util.h"

namespace {

// Keeps, in order, the certificates that pass `accept`; one whose test throws is logged and
// dropped, and the rest go on.
CertificateList keep(CertificateList certificates, const std::function<bool(X509*)>& accept) {
    CertificateList kept;
    for (openssl::X509Ptr& certificate : certificates) {
        try {
            if (accept(certificate.get())) {
                kept.push_back(std::move(certificate));
            }
        } catch (const std::exception& e) {
            TVLOG(error) << e.what();
        }
    }
    return kept;
}

}  // namespace

openssl::X509StorePtr makeTrustStore() {
    openssl::X509StorePtr store(X509_STORE_new());
    if (!store) {
        THROW_OPENSSL_EXCEPTION();
    }
    const CertificateList anchors = keep(readSystemStore("ROOT"), [](X509* certificate) {
        return isGostKey(certificate) && isCa(certificate) && isSelfSigned(certificate);
    });
    for (const openssl::X509Ptr& certificate : anchors) {
        if (X509_STORE_add_cert(store.get(), certificate.get()) != 1) {
            THROW_OPENSSL_EXCEPTION();
        }
    }
    size_t count = 0;
    const BuiltinRoot* roots = builtinRoots(&count);
    for (size_t i = 0; i < count; ++i) {
        const openssl::X509Ptr root = readPemCertificate(roots[i].pem, roots[i].length);
        // A root already there from the "ROOT" store is accepted again.
        if (X509_STORE_add_cert(store.get(), root.get()) == 0) {
            THROW_OPENSSL_EXCEPTION();
        }
    }
    return store;
}

CertificateList readIntermediateCerts() {
    return keep(readSystemStore("CA"),
                [](X509* certificate) { return isGostKey(certificate) && isCa(certificate); });
}
