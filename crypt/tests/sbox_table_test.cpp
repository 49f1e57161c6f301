// The GOST 28147-89 S-boxes against the published tables of the data file (16 lines, line r for
// input r, column k for the k-th 4-bit group, k = 0 the least significant). CryptoPro-A, known to
// agree with libgcrypt and GnuTLS, checks how the layout is read; CryptoPro-D and the test set
// (libgcrypt's, not GOST R 34.11-94's test S-box) are settled by it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "src/cipher/block.h"
#include "tv_crypt.h"

namespace {

// table[r][k] of the section whose header starts with `name`; empty when the file lacks it.
std::vector<std::vector<int>> publishedTable(const std::string& name) {
    std::ifstream in(std::string(TV_CRYPT_TEST_DATA) + "/gost28147_sboxes.txt");
    std::string line;
    while (std::getline(in, line) && line.rfind("[" + name, 0) != 0) {
    }
    std::vector<std::vector<int>> rows;
    while (rows.size() < 16 && std::getline(in, line)) {
        std::istringstream cells(line);
        std::vector<int> row;
        std::string cell;
        while (cells >> cell) {
            row.push_back(std::stoi(cell, nullptr, 16));
        }
        EXPECT_EQ(row.size(), 8u) << name << ": " << line;
        rows.push_back(row);
    }
    return rows;
}

}  // namespace

TEST(SboxTables, EqualThePublishedTables) {
    const std::pair<const char*, int> sets[] = {
        {"CryptoPro-A 1.2.643.2.2.31.1", TV_CRYPT_CIPHER_GOST89_CPA},
        {"CryptoPro-D 1.2.643.2.2.31.4", TV_CRYPT_CIPHER_GOST89_CPD},
        {"Test 1.2.643.2.2.31.0", TV_CRYPT_CIPHER_GOST89_TEST}};
    for (const auto& [name, id] : sets) {
        const auto table = publishedTable(name);
        ASSERT_EQ(table.size(), 16u) << name;
        const tv_crypt::block::Gost89Sbox& sbox = *tv_crypt::block::gost89SboxFor(id);
        for (int input = 0; input < 16; ++input) {
            for (int group = 0; group < 8; ++group) {
                EXPECT_EQ(sbox[group][input], table[input][group])
                    << name << " input " << input << " group " << group;
            }
        }
    }
}
