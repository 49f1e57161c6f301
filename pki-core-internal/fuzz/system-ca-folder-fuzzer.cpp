// Fuzzes the core's reading of the system certificate store "ROOT": its own folder and the
// system's CA folder, as a page's store calls read them. One input is a folder's content, in
// parts (tests/fuzz/fuzz-sections.h):
//   @file        a file of the system CA folder (PEM, bundle, DER, anything)
//   @own         a file of the store's own folder
//   @elsewhere   a file outside both folders, as Debian's /usr/share/ca-certificates
//   @link N      a link in the system folder to part N: a hash link to a file beside it
//                (c_rehash's "<hash>.0"), or one to a file elsewhere by its absolute path
//   @dir         a folder among the files
// Every handle listed must be found again, once, with a certificate of that handle. Only a file of
// the store's own folder that holds no certificate may fail the listing: the system folder's are
// skipped. Every certificate that a plain reader of its own (below) finds in a file, PEM block by
// block or as the whole file's DER, must be listed: a damaged block beside it does not hide it.
// Links are followed to where they lead: the certificates of a file elsewhere that a link names
// are listed as the folder's own.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Certificate.h"
#include "Exception.h"
#include "QuorvexCore.h"
#include "der-mutator.h"
#include "fuzz-sections.h"
#include "tv/openssl_handles.h"

namespace fs = std::filesystem;

namespace {

// More parts than this add no new kind of folder, only time.
constexpr size_t kMostParts = 16;

fs::path g_system;
fs::path g_own;
fs::path g_elsewhere;

void empty(const fs::path& folder) {
    fs::remove_all(folder);
    fs::create_directories(folder);
}

void write(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        std::abort();
    }
}

// The part a link's argument names, if it is one of the input's.
const tvfuzz::Section* linkedPart(const std::vector<tvfuzz::Section>& sections,
                                  const tvfuzz::Section& link) {
    for (size_t i = 0; i < sections.size() && i < kMostParts; ++i) {
        if (link.argument == std::to_string(i)) {
            return &sections[i];
        }
    }
    return nullptr;
}

// True when the folders hold a file of the store's own folder.
bool makeFolders(const std::vector<tvfuzz::Section>& sections) {
    empty(g_system);
    empty(g_own);
    empty(g_elsewhere);
    bool own = false;
    for (size_t i = 0; i < sections.size() && i < kMostParts; ++i) {
        const tvfuzz::Section& part = sections[i];
        const std::string name = std::to_string(i);
        if (part.name == "own") {
            write(g_own / ("o" + name + ".pem"), part.body);
            own = true;
        } else if (part.name == "elsewhere") {
            write(g_elsewhere / ("e" + name + ".pem"), part.body);
        } else if (part.name == "link") {
            const tvfuzz::Section* linked = linkedPart(sections, part);
            const std::string file = std::string(part.argument) + ".pem";
            const fs::path target = linked != nullptr && linked->name == "elsewhere"
                                        ? g_elsewhere / ("e" + file)
                                        : fs::path("c" + file);
            std::error_code ignored;  // an argument that names no file makes a dangling link
            fs::create_symlink(target, g_system / ("l" + name + ".0"), ignored);
        } else if (part.name == "dir") {
            fs::create_directory(g_system / ("d" + name));
        } else {
            write(g_system / ("c" + name + ".pem"), part.body);
        }
    }
    return own;
}

// The certificate of DER bytes that are exactly one certificate; none else.
openssl::X509Ptr exactCertificate(std::string_view der) {
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
    openssl::X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
    if (!certificate || cursor != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
        return nullptr;
    }
    return certificate;
}

// The certificates a strict reader finds in a file: each block of lines "-----BEGIN
// CERTIFICATE-----", Base64 lines of at most 64 characters, "-----END CERTIFICATE-----" that is
// one certificate; or, in a file without "-----BEGIN", the whole file when it is one DER
// certificate. Far narrower than OpenSSL's PEM reader, and none of its code: what it finds, the
// store's reader must find too.
std::vector<openssl::X509Ptr> plainlyReadable(std::string_view body) {
    std::vector<openssl::X509Ptr> found;
    if (body.find("-----BEGIN") == std::string_view::npos) {
        if (openssl::X509Ptr certificate = exactCertificate(body)) {
            found.push_back(std::move(certificate));
        }
        return found;
    }
    constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
    constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
    std::vector<std::string_view> lines;
    for (size_t at = 0; at < body.size();) {
        const size_t end = std::min(body.find('\n', at), body.size());
        lines.push_back(body.substr(at, end - at));
        at = end + 1;
    }
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] != kBegin) {
            continue;
        }
        std::string base64;
        size_t j = i + 1;
        for (; j < lines.size() && lines[j] != kEnd; ++j) {
            const bool plain = !lines[j].empty() && lines[j].size() <= 64 &&
                               lines[j].find_first_not_of(
                                   "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn"
                                   "opqrstuvwxyz0123456789+/=") == std::string_view::npos;
            if (!plain) {
                break;
            }
            base64 += lines[j];
        }
        const size_t padding = std::min(base64.find('='), base64.size());
        if (j == lines.size() || lines[j] != kEnd || base64.empty() || base64.size() % 4 != 0 ||
            base64.size() - padding > 2 ||
            base64.find_first_not_of('=', padding) != std::string::npos) {
            continue;
        }
        std::string der(base64.size() / 4 * 3, '\0');
        const int decoded = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&der[0]),
                                            reinterpret_cast<const unsigned char*>(base64.data()),
                                            static_cast<int>(base64.size()));
        if (decoded < 0) {
            continue;
        }
        der.resize(der.size() - (base64.size() - padding));
        if (openssl::X509Ptr certificate = exactCertificate(der)) {
            found.push_back(std::move(certificate));
        }
        i = j;
    }
    return found;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* base = std::getenv("TV_TEST_TMP");
    const fs::path root = fs::path(base != nullptr && *base != '\0' ? base : "/tmp") /
                          ("system-ca-fuzzer." + std::to_string(getpid()));
    g_system = root / "system";
    g_own = root / "stores" / "ROOT";
    g_elsewhere = root / "elsewhere";
    setenv("TV_CERT_STORE_DIR", (root / "stores").c_str(), 1);
    setenv("TV_SYSTEM_CA_DIR", g_system.c_str(), 1);
    static const fs::path removed = root;
    std::atexit([] { fs::remove_all(removed); });
    return 0;
}

// One file's DER or PEM mutated as a tree, so a signed certificate stays well-formed.
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize,
                                          unsigned int seed) {
    return tvfuzz::mutateSectionsAsDerOrPem(data, size, maxSize, seed);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<tvfuzz::Section> sections = tvfuzz::splitSections(data, size);
    const bool own = makeFolders(sections);
    QuorvexCore core(nullptr);  // the store calls need no device and no lock
    const std::map<std::string, int> root = {{"storeType", 2}};
    std::vector<std::string> handles;
    try {
        handles = core.enumerateStoreCertificates(root);
    } catch (const std::exception& e) {
        if (!own) {
            // The system folder is read file by file: nothing in it fails the listing.
            std::fprintf(stderr, "the system folder failed the listing: %s\n", e.what());
            std::abort();
        }
        return 0;  // a file of the store's own folder that holds no certificate
    }
    const std::set<std::string> listed(handles.begin(), handles.end());
    if (listed.size() != handles.size()) {
        std::abort();  // each certificate once
    }
    for (size_t i = 0; i < sections.size() && i < kMostParts; ++i) {
        // A file elsewhere counts where a link leads to it.
        const tvfuzz::Section* file = &sections[i];
        if (file->name == "link") {
            file = linkedPart(sections, sections[i]);
        }
        if (file == nullptr || file->name == "link" || file->name == "dir" ||
            (file->name == "elsewhere" && file == &sections[i])) {
            continue;
        }
        for (const openssl::X509Ptr& certificate : plainlyReadable(file->body)) {
            if (listed.count(Certificate::makeHandle(*certificate)) == 0) {
                std::fprintf(stderr, "part %zu: a certificate not listed\n", i);
                std::abort();
            }
        }
    }
    for (const std::string& handle : handles) {
        const std::string pem = core.getStoreCertificate(handle, root);
        if (Certificate(pem, 0).handle() != handle) {
            std::abort();
        }
    }
    return 0;
}
