// nettle's check of a GOST R 34.10 signature for the command-line tests (curves gc256b, which is
// CryptoPro-A, and gc512a): exit status 0 when the signature verifies.
//   nettle_gost_verify <public key SubjectPublicKeyInfo DER> <hash file> <signature file>
#include <fstream>
#include <iterator>
#include <vector>

#include "support/nettle_oracle.h"
#include "tv/standard_descriptors.h"

namespace {

std::vector<unsigned char> readAll(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in),
                                      std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
    tv_open_standard_descriptors();
    if (argc != 4) {
        return 2;
    }
    const std::vector<unsigned char> spki = readAll(argv[1]);
    const std::vector<unsigned char> hash = readAll(argv[2]);
    const std::vector<unsigned char> sig = readAll(argv[3]);
    // The key's x || y (little-endian) is the OCTET STRING that ends the SubjectPublicKeyInfo.
    const size_t size = sig.size() / 2;
    if ((size != 32 && size != 64) || spki.size() < 2 * size) {
        return 2;
    }
    const std::vector<unsigned char> publicLe(spki.end() - static_cast<long>(2 * size), spki.end());
    return softtoken_test::nettleVerify(size, publicLe, hash, sig) ? 0 : 1;
}
