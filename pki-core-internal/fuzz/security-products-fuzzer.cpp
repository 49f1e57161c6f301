// Fuzzes the security-products list file (named by TV_SECURITY_PRODUCTS_FILE): read as the core
// reads it for a signature's securityProductsInfo attribute. The report is empty for a list it
// cannot take, else a JSON array with one object per product, whatever the names hold. The file
// is read whole: the same list behind two 4 KiB chunks' worth of leading white space (where JSON
// allows it) gives the same report, so a reader that stops after its first chunks, or joins them
// wrongly, fails on any list it takes. A seed longer than 4 KiB lets the inputs grow past one
// chunk too.
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "SecurityProducts.h"

namespace {

// More than two of the reader's 4 KiB chunks.
constexpr size_t kPadding = 2 * 4096 + 1;

std::string g_path;

void writeList(const std::string& text) {
    FILE* file = std::fopen(g_path.c_str(), "wb");
    if (file == nullptr ||
        (!text.empty() && std::fwrite(text.data(), 1, text.size(), file) != text.size()) ||
        std::fclose(file) != 0) {
        std::abort();
    }
}

// The input with white space before its value (after a byte order mark, which must lead).
std::string padded(const std::string& text) {
    const std::string mark = "\xEF\xBB\xBF";
    const size_t at = text.compare(0, mark.size(), mark) == 0 ? mark.size() : 0;
    static const std::string white = [] {
        std::string spaces;
        for (size_t i = 0; i < kPadding; ++i) {
            spaces += " \n\t\r"[i % 4];
        }
        return spaces;
    }();
    return text.substr(0, at) + white + text.substr(at);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* folder = std::getenv("TV_TEST_TMP");
    g_path = std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") +
             "/security-products-fuzzer." + std::to_string(getpid()) + ".json";
    setenv("TV_SECURITY_PRODUCTS_FILE", g_path.c_str(), 1);
    std::atexit([] { std::remove(g_path.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string asPadded;
    if (size + kPadding <= kSecurityProductListLimit) {
        writeList(padded(text));
        asPadded = getSecurityProductsInfo();
    }
    writeList(text);
    if (size + kPadding <= kSecurityProductListLimit && getSecurityProductsInfo() != asPadded) {
        std::fprintf(stderr, "the list read differently behind leading white space\n");
        std::abort();
    }
    size_t count = 0;
    try {
        count = enumSecurityProducts(g_path).size();
    } catch (const std::runtime_error&) {
        if (!getSecurityProductsInfo().empty()) {
            std::abort();  // a list refused once is refused again
        }
        return 0;
    }
    const nlohmann::json report = nlohmann::json::parse(getSecurityProductsInfo());
    if (!report.is_array() || report.size() != count) {
        std::abort();
    }
    for (const auto& product : report) {
        if (!product.is_object() || !product.contains("productType") || !product.contains("name")) {
            std::abort();
        }
    }
    return 0;
}
