// The security-products report over the product list file.
#include "SecurityProducts.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "tv/json_integer.h"
#include "tv/json_parse.h"
#include "tv/safe_files.h"

namespace {

// Environment variable that names the list file for the overload without arguments.
constexpr const char* kListSetting = "TV_SECURITY_PRODUCTS_FILE";

// The order in which the product kinds are asked for: firewall, antivirus, antispyware.
int enumerationRank(int type) {
    // Type 2 ranks 0, type 0 ranks 1 and any other type ranks 2, which with typeText gives
    // Firewall, Antivirus, Antispyware.
    return type == 2 ? 0 : type == 0 ? 1 : 2;
}

// A text as a JSON string, quotes included.
std::string quoted(const std::string& text) {
    // The replace handler puts U+FFFD in place of invalid UTF-8 instead of throwing, and
    // ensure_ascii false keeps other non-ASCII text as it is.
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

const char* typeText(int type) {
    switch (type) {
        case 0:
            return "Antivirus";
        case 1:
            return "Antispyware";
        case 2:
            return "Firewall";
        default:
            return "Unknown";
    }
}

const char* stateText(int state) {
    switch (state) {
        case 0:
            return "On";
        case 1:
            return "Off";
        case 2:
            return "Snoozed";
        case 3:
            return "Out of date";
        default:
            return "Unknown";
    }
}

SecurityProduct productOf(const nlohmann::json& item) {
    SecurityProduct product;
    // A missing key or a value of the wrong kind throws a JSON exception, which the caller turns
    // into runtime_error; type is bounded to 0 to 2 and state to 0 to 3.
    product.type = tv::jsonInteger<int>(item.at("type"), 0, 2);
    product.name = item.at("name").get<std::string>();
    product.state = tv::jsonInteger<int>(item.at("state"), 0, 3);
    product.timestamp = item.at("timestamp").get<std::string>();
    product.signatureUpToDate = item.at("signatureUpToDate").get<bool>();
    return product;
}

}  // namespace

std::vector<SecurityProduct> enumSecurityProducts(const std::string& listPath) {
    // Named by a setting: its own link is followed, but only a regular file is read, up to the
    // bound, and a FIFO there is not waited on.
    std::string text;
    try {
        tv::files::readFile(listPath, kSecurityProductListLimit, text, tv::files::Links::follow);
    } catch (const tv::files::FileError& e) {
        // A list over the limit gets its own message naming the limit, and every other file error
        // carries the reader's text.
        if (e.problem() == tv::files::FileError::Problem::tooLarge) {
            throw std::runtime_error("Security product list is larger than " +
                                     std::to_string(kSecurityProductListLimit) + " bytes");
        }
        throw std::runtime_error(std::string("Security product list cannot be read: ") + e.what());
    }
    std::vector<SecurityProduct> products;
    try {
        const nlohmann::json list = tv::parseJson(text);
        // The top level must be an object with a "products" member, or at() throws.
        const nlohmann::json& items = list.at("products");
        if (!items.is_array()) {
            throw std::runtime_error("Security product list is not an array");
        }
        for (const nlohmann::json& item : items) {
            products.push_back(productOf(item));
        }
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error(std::string("Security product list unreadable: ") + e.what());
    }
    // A stable sort keeps the file's order among products of the same type.
    std::stable_sort(products.begin(), products.end(),
                     [](const SecurityProduct& a, const SecurityProduct& b) {
                         return enumerationRank(a.type) < enumerationRank(b.type);
                     });
    return products;
}

std::vector<SecurityProduct> enumSecurityProducts() {
    const char* path = std::getenv(kListSetting);
    // An unset or empty variable counts as no list at all.
    if (path == nullptr || *path == '\0') {
        throw std::runtime_error("No security product list on this system");
    }
    return enumSecurityProducts(path);
}

std::string formatSecurityProduct(const SecurityProduct& product) {
    // A timestamp of "NULL" leaves the field out of the object entirely.
    const std::string timestamp = product.timestamp == "NULL"
                                      ? std::string()
                                      : "\"timestamp\":" + quoted(product.timestamp) + ",";
    return std::string("{\"productType\":\"") + typeText(product.type) +
           "\",\"name\":" + quoted(product.name) + ",\"state\":\"" + stateText(product.state) +
           "\"," + timestamp + "\"signatureStatus\":\"" +
           (product.signatureUpToDate ? "Up to date" : "Out of date") + "\"}";
}

std::string getSecurityProductsInfo() {
    std::vector<SecurityProduct> products;
    try {
        products = enumSecurityProducts();
    } catch (const std::runtime_error&) {
        // Every runtime_error, whether a missing setting, an unreadable file or bad JSON, gives an
        // empty string, while an empty list gives "[]".
        return std::string();
    }
    std::string report = "[";
    for (const SecurityProduct& product : products) {
        // The report is just "[" with size 1 until the first product is added, so a comma goes
        // before each product but the first.
        if (report.size() > 1) {
            report += ",";
        }
        report += formatSecurityProduct(product);
    }
    return report + "]";
}
