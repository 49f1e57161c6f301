// Fuzzes the security-products list file (named by TV_SECURITY_PRODUCTS_FILE): read as the core
// reads it for a signature's securityProductsInfo attribute. The report is empty for a list it
// cannot take, else a JSON array with one object per product, whatever the names hold.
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

std::string g_path;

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
    FILE* file = std::fopen(g_path.c_str(), "wb");
    if (file == nullptr || (size > 0 && std::fwrite(data, 1, size, file) != size) ||
        std::fclose(file) != 0) {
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
