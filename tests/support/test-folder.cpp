// Scratch folders through mkdtemp under the test area.
#include "support/test-folder.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace testing_support {

std::string makeTestFolder(const std::string& prefix) {
    const char* base = std::getenv("TV_TEST_TMP");
    // When TV_TEST_TMP is unset, the folder goes under /tmp.
    const std::filesystem::path root = base != nullptr ? base : "/tmp";
    // Creates the root and any missing parents, so a fresh TV_TEST_TMP also works; it throws
    // std::filesystem::filesystem_error when it cannot.
    std::filesystem::create_directories(root);
    std::string pattern = (root / (prefix + "-XXXXXX")).string();
    // mkdtemp rewrites the six X's in place inside pattern's buffer and creates the folder with
    // owner-only access.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed under " + root.string());
    }
    return pattern;
}

}  // namespace testing_support
