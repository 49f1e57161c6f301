/*
 * Reads typed fields out of JSON objects and turns every failure into a std::invalid_argument that
 * names the field by its dotted path. field checks that the container is an object and that the
 * name exists. The read template then applies a typed reader and rewraps any exception with the
 * field's name and the library message stripped of its prefix. text, flag, number, numbers and hex
 * are thin readers over that template.
 */
#include "json_fields.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "tv/json_integer.h"

namespace softtoken {
namespace json_fields {

namespace {

// Joins path and name with a dot, or gives the bare name at top level: "soPin" and "salt" give
// "soPin.salt".
std::string nameOf(const std::string& path, const char* name) {
    return path.empty() ? name : path + "." + name;
}

// The words of a JSON library error after its "[json.exception.<kind>.<id>] ".
std::string ownWords(const std::exception& e) {
    const std::string what = e.what();
    // The "] " sought is the one ending the first word, so "[json.exception.type_error.302] type
    // must be string" gives "type must be string"; messages without the library prefix are kept
    // whole.
    const size_t start = what.rfind("] ", what.find(' '));
    return what.rfind("[json.exception.", 0) == 0 && start != std::string::npos
               ? what.substr(start + 2)
               : what;
}

template <class Read>
auto read(const nlohmann::json& object, const std::string& path, const char* name, Read reader)
    -> decltype(reader(object)) {
    // Errors from field already name the field, so they stay outside the try and pass through
    // unchanged.
    const nlohmann::json& value = field(object, path, name);
    try {
        // The return type follows the reader's, so each caller gets its own type back.
        return reader(value);
    } catch (const std::exception& e) {
        throw std::invalid_argument("field \"" + nameOf(path, name) + "\": " + ownWords(e));
    }
}

}  // namespace

const nlohmann::json& field(const nlohmann::json& object, const std::string& path,
                            const char* name) {
    if (!object.is_object()) {
        throw std::invalid_argument(path.empty() ? std::string("not a JSON object")
                                                 : "field \"" + path + "\" is not an object");
    }
    const auto it = object.find(name);
    if (it == object.end()) {
        throw std::invalid_argument("no field \"" + nameOf(path, name) + "\"");
    }
    return *it;
}

std::string text(const nlohmann::json& object, const std::string& path, const char* name) {
    return read(object, path, name, [](const nlohmann::json& v) { return v.get<std::string>(); });
}

bool flag(const nlohmann::json& object, const std::string& path, const char* name) {
    return read(object, path, name, [](const nlohmann::json& v) { return v.get<bool>(); });
}

unsigned long number(const nlohmann::json& object, const std::string& path, const char* name,
                     unsigned long lowest, unsigned long highest) {
    // lowest and highest are captured by reference and handed to jsonInteger with the value.
    return read(object, path, name, [&](const nlohmann::json& v) {
        return tv::jsonInteger<unsigned long>(v, lowest, highest);
    });
}

std::vector<CK_ULONG> numbers(const nlohmann::json& object, const std::string& path,
                              const char* name) {
    return read(object, path, name, [](const nlohmann::json& list) {
        // Anything but a JSON array is refused, and one bad element fails the whole field with no
        // partial list returned.
        if (!list.is_array()) {
            throw std::invalid_argument("not a list of numbers");
        }
        std::vector<CK_ULONG> values;
        for (const auto& value : list.get_ref<const nlohmann::json::array_t&>()) {
            values.push_back(tv::jsonInteger<CK_ULONG>(value));
        }
        return values;
    });
}

Bytes hex(const nlohmann::json& object, const std::string& path, const char* name) {
    // Both a non-string value and a fromHex failure are reported under the field's name.
    return read(object, path, name,
                [](const nlohmann::json& v) { return fromHex(v.get<std::string>()); });
}

}  // namespace json_fields
}  // namespace softtoken
