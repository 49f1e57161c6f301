// What docs/page-api.md says of the plug-ins' page object, read from its markdown: each method's
// arguments (name, type, whether it may be left out) and the option paths it documents, the
// constants and the error codes. The page's fixed shapes are the contract with the test:
//  - a method is a "### name" heading followed by the line "`name(arg: type, arg?: type)` ...";
//  - its options are rows of tables headed "| `root` | type | when absent | meaning |", the root
//    an argument ("options", "subject[]"), each row a name or a dotted path below it;
//  - constants and error codes are the "| `NAME` | number |..." rows of the sections "Constants"
//    and "Error codes".
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace pageapi {

struct Argument {
    std::string name;
    std::string type;  // "number", "string", "boolean", "object", "array", or alternatives "a|b"
    bool optional = false;
};

struct Method {
    std::vector<Argument> arguments;
    // Full paths from an argument: "options.tspOptions.url", "subject[].rdn".
    std::set<std::string> options;
    // The lines of its section after the heading.
    std::string text;
};

struct Reference {
    std::map<std::string, Method> methods;
    std::map<std::string, long> constants;
    std::map<std::string, long> errorCodes;
};

// Throws std::runtime_error naming the line when the page breaks the shapes above.
Reference readReference(const std::string& markdown);

}  // namespace pageapi
