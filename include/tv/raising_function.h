// The function name that an OpenSSL error records for the code that raised it: __func__, or for
// a lambda (whose __func__ is "operator()") the name of the function the lambda sits in, read from
// __PRETTY_FUNCTION__. Used by the error macros of both engines and the token access library.
#pragma once

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>

#define TV_RAISING_FUNCTION ::tv::raisingFunction(__func__, __PRETTY_FUNCTION__)

namespace tv {
namespace detail {

// "ns::handleCtrl(int, void*)::<lambda()>" (GCC) or "auto ns::handleCtrl(int, void *)::(anonymous
// class)::operator()() const" (clang) give "handleCtrl"; anything else gives "".
inline std::string_view enclosingFunction(std::string_view pretty) {
    size_t cut = std::min(pretty.find("::<lambda"), pretty.find("::(anonymous class)"));
    if (cut == std::string_view::npos) {
        return {};
    }
    std::string_view head = pretty.substr(0, cut);
    for (std::string_view suffix : {" const", " noexcept"}) {
        if (head.size() >= suffix.size() && head.substr(head.size() - suffix.size()) == suffix) {
            head.remove_suffix(suffix.size());
        }
    }
    if (head.empty() || head.back() != ')') {
        return {};
    }
    // Back over the parameter list, then over template arguments.
    for (const auto& [open, close] : {std::pair{'(', ')'}, std::pair{'<', '>'}}) {
        if (head.empty() || head.back() != close) {
            continue;
        }
        size_t at = head.size();
        for (int depth = 0; at-- > 0;) {
            depth += head[at] == close ? 1 : head[at] == open ? -1 : 0;
            if (depth == 0) {
                break;
            }
        }
        head = head.substr(0, at == std::string_view::npos ? 0 : at);
    }
    const size_t start = head.find_last_of(": ");
    return start == std::string_view::npos ? head : head.substr(start + 1);
}

}  // namespace detail

// Names live as long as the library that raised them, as __func__'s own texts do: OpenSSL keeps
// the pointer in its error queue. The table is fixed storage in the library, not the heap: OpenSSL
// unloads an engine at exit, and a heap block known only to an unloaded library is lost. A name
// that does not fit gives "operator()".
inline const char* raisingFunction(const char* function, const char* pretty) {
    if (std::strcmp(function, "operator()") != 0) {
        return function;
    }
    const std::string_view name = detail::enclosingFunction(pretty);
    constexpr size_t kNames = 128;
    constexpr size_t kLength = 64;
    if (name.empty() || name.size() >= kLength) {
        return function;
    }
    static std::mutex mutex;
    static char names[kNames][kLength];
    static size_t count = 0;
    const std::lock_guard<std::mutex> guard(mutex);
    for (size_t i = 0; i < count; ++i) {
        if (name == names[i]) {
            return names[i];
        }
    }
    if (count == kNames) {
        return function;
    }
    std::memcpy(names[count], name.data(), name.size());
    names[count][name.size()] = '\0';
    return names[count++];
}

}  // namespace tv
