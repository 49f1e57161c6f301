#include "page_api_reference.h"

#include <regex>
#include <sstream>
#include <stdexcept>

namespace pageapi {

namespace {

const std::regex kSection(R"(^## (.+)$)");
const std::regex kMethodHeading(R"(^### ([A-Za-z0-9]+)$)");
const std::regex kSignature(R"(^`([A-Za-z0-9]+)\(([^)]*)\)`)");
const std::regex kArgument(R"(^([A-Za-z0-9]+)(\?)?: ([a-z|]+)$)");
const std::regex kOptionTable(R"(^\| `([^`]+)` \| type \| when absent \| meaning \|$)");
const std::regex kOptionRow(R"(^\| `([^`]+)` \|)");
const std::regex kNumberRow(R"(^\| `([A-Z0-9_]+)` \| ([0-9]+) \|)");

std::vector<Argument> readArguments(const std::string& list, size_t line) {
    std::vector<Argument> arguments;
    std::stringstream in(list);
    std::string item;
    while (std::getline(in, item, ',')) {
        const size_t first = item.find_first_not_of(' ');
        item = first == std::string::npos ? std::string() : item.substr(first);
        std::smatch found;
        if (!std::regex_match(item, found, kArgument)) {
            throw std::runtime_error("line " + std::to_string(line) + ": argument \"" + item +
                                     "\" is not \"name: type\"");
        }
        arguments.push_back({found[1], found[3], found[2].matched});
    }
    return arguments;
}

}  // namespace

Reference readReference(const std::string& markdown) {
    Reference reference;
    std::stringstream in(markdown);
    std::string text;
    std::string section;
    std::string method;            // the method whose section this is, until the next heading
    bool expectSignature = false;  // the heading was read, its signature line not yet
    std::string tableRoot;         // the argument of the option table being read
    for (size_t line = 1; std::getline(in, text); ++line) {
        std::smatch found;
        if (std::regex_match(text, found, kSection)) {
            section = found[1];
            method.clear();
            tableRoot.clear();
            continue;
        }
        if (std::regex_match(text, found, kMethodHeading)) {
            method = found[1];
            if (reference.methods.count(method) != 0) {
                throw std::runtime_error("line " + std::to_string(line) + ": " + method +
                                         " is described twice");
            }
            reference.methods[method];
            expectSignature = true;
            tableRoot.clear();
            continue;
        }
        if (text.rfind("#", 0) == 0) {
            method.clear();
            tableRoot.clear();
            continue;
        }
        if (!method.empty()) {
            reference.methods[method].text += text + "\n";
        }
        if (expectSignature && !text.empty()) {
            expectSignature = false;
            if (!std::regex_search(text, found, kSignature) || found[1] != method) {
                throw std::runtime_error("line " + std::to_string(line) + ": the heading of " +
                                         method + " is not followed by `" + method + "(...)`");
            }
            reference.methods[method].arguments = readArguments(found[2], line);
            continue;
        }
        if (!method.empty() && std::regex_match(text, found, kOptionTable)) {
            tableRoot = found[1];
            continue;
        }
        if (!tableRoot.empty()) {
            if (text.rfind("|---", 0) == 0) {
                continue;
            }
            if (std::regex_search(text, found, kOptionRow)) {
                reference.methods[method].options.insert(tableRoot + "." + found[1].str());
                continue;
            }
            tableRoot.clear();
        }
        if (std::regex_search(text, found, kNumberRow)) {
            if (section == "Constants") {
                reference.constants[found[1]] = std::stol(found[2]);
            } else if (section == "Error codes") {
                reference.errorCodes[found[1]] = std::stol(found[2]);
            }
        }
    }
    return reference;
}

}  // namespace pageapi
