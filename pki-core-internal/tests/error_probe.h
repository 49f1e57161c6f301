// What a core call throws, for tests that check codes and comments as a table: the error code
// (0 when the call returns) and the comment the error carries.
#pragma once

#include <boost/exception/get_error_info.hpp>

#include <functional>
#include <string>

#include "Exception.h"

namespace coretest {

inline int codeOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const Exception& e) {
        return e.errorCode();
    }
    return 0;
}

// "(none)" when the call returns.
inline std::string commentOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const Exception& e) {
        const std::string* comment = boost::get_error_info<tag_comment>(e);
        return comment != nullptr ? *comment : "";
    }
    return "(none)";
}

}  // namespace coretest
