// Scratch folders for tests: a fresh folder under TV_TEST_TMP (or /tmp) per call. Header only, so
// suites of every folder can use it without linking another test library (target
// tv_test_folder).
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace testing_support {

// Makes "<TV_TEST_TMP or /tmp>/<prefix>-XXXXXX" and returns its path; throws std::runtime_error
// when it cannot, so a test without its folder fails rather than writing elsewhere.
inline std::string makeTestFolder(const std::string& prefix) {
    const char* base = std::getenv("TV_TEST_TMP");
    const std::filesystem::path root = base != nullptr ? base : "/tmp";
    std::filesystem::create_directories(root);
    std::string pattern = (root / (prefix + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed under " + root.string());
    }
    return pattern;
}

}  // namespace testing_support
