// Outside-peer encryption for the openssl enc test: cipher_oracle <engine cipher name> <hex key>
// <hex iv> <input file> writes the reference ciphertext to standard output.
#include <cstdio>
#include <fstream>
#include <iterator>

#include "cipher_oracle.h"
#include "tv/hex.h"
#include "tv/standard_descriptors.h"

namespace {

tvoracle::Bytes fromHex(const char* text) {
    return tv::hex::decode<tvoracle::Bytes>(text).value();
}

}  // namespace

int main(int argc, char** argv) {
    tv_open_standard_descriptors();
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s cipher hexkey hexiv file\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[4], std::ios::binary);
    const tvoracle::Bytes data((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    const tvoracle::Bytes out =
        tvoracle::reference(argv[1], fromHex(argv[2]), fromHex(argv[3]), data);
    if (out.size() != data.size()) {
        std::fprintf(stderr, "no reference for %s\n", argv[1]);
        return 1;
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}
