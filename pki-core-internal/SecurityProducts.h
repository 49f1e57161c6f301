// The security-products report a CMS signature may carry as its securityProductsInfo attribute:
// the antivirus, antispyware and firewall products of the workstation with their state, as a JSON
// array. Linux has no product register: the list comes from a JSON file named by the environment
// setting TV_SECURITY_PRODUCTS_FILE, and without it the report is empty. The file:
//   {"products": [{"type": 2, "name": "..", "state": 0, "timestamp": "..",
//                  "signatureUpToDate": true}, ...]}
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct SecurityProduct {
    int type = 0;  // 0 antivirus, 1 antispyware, 2 firewall
    std::string name;
    int state = 0;          // 0 on, 1 off, 2 snoozed, 3 expired
    std::string timestamp;  // "NULL" when the product gives none
    bool signatureUpToDate = false;
};

// The largest list file read (a list holds a few products of some hundred bytes each).
constexpr std::size_t kSecurityProductListLimit = 1024 * 1024;

// "[" products joined by "," "]", "[]" for none, "" when the list cannot be read.
std::string getSecurityProductsInfo();

// Firewall products first, then antivirus, then antispyware; throws std::runtime_error when the
// list cannot be read, is larger than kSecurityProductListLimit or holds a value outside its range.
std::vector<SecurityProduct> enumSecurityProducts();
std::vector<SecurityProduct> enumSecurityProducts(const std::string& listPath);

// {"productType":..,"name":..,"state":..,["timestamp":..,]"signatureStatus":..} with every text
// JSON-escaped.
std::string formatSecurityProduct(const SecurityProduct& product);
