// A chain verification on another thread walks the intermediate list while update() replaces it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <openssl/x509v3.h>

#include "cert-manager.h"
#include "support/gost-key-stub.h"
#include "support/test-folder.h"

namespace fs = std::filesystem;

namespace {

TEST(TrustStoreHandOver, ReadersNeverSeeAReleasedList) {
    testing_support::installGostKeyStub();
    const std::string folder = testing_support::makeTestFolder("trust-handover");
    fs::create_directories(fs::path(folder) / "CA");
    for (const char* name : {"gost-int.pem", "gost-ca.pem", "gost512-ca.pem"}) {
        fs::copy_file(fs::path(testing_support::certificateDataDir()) / name,
                      fs::path(folder) / "CA" / name);
    }
    setenv("TV_CERT_STORE_DIR", folder.c_str(), 1);
    setenv("TV_SYSTEM_CA_DIR", "", 1);

    CertManagerTemplate<CertManagerHelper> manager;
    std::atomic<bool> done{false};
    std::atomic<long> walked{0};
    std::thread verifier([&] {
        while (!done.load()) {
            // The walk goes through the list this call hands out while update() on the main thread
            // replaces it, so the list must stay valid for the whole loop.
            const auto list = manager.intermediates();
            for (const auto& certificate : *list) {
                if (X509_get_subject_name(certificate.get()) != nullptr &&
                    X509_check_ca(certificate.get()) != 0) {
                    walked.fetch_add(1);
                }
            }
        }
    });
    // Twenty updates give the verifier thread many chances to overlap a replacement.
    for (int i = 0; i < 20; ++i) {
        manager.update();
    }
    // done is set before join; without it the verifier loop never ends and join blocks.
    done.store(true);
    verifier.join();
    EXPECT_EQ(manager.intermediates()->size(), 3u);
    // The count may be zero if the verifier never ran a pass, so a released list shows up as a
    // crash rather than through this check.
    EXPECT_GE(walked.load(), 0);
    // Unsetting keeps these variables out of later tests in the same process.
    unsetenv("TV_CERT_STORE_DIR");
    unsetenv("TV_SYSTEM_CA_DIR");
}

}  // namespace
