// Hexadecimal pairs joined by ":" back to bytes.
#include "Hex.h"

#include <boost/throw_exception.hpp>

#include "Exception.h"

std::vector<unsigned char> fromHexBytes(const std::string& text) {
    auto bytes = tv::hex::decode(text, ':');
    if (!bytes) {
        BOOST_THROW_EXCEPTION(BadParamsException() << tag_comment("Cant decode hex string"));
    }
    return std::move(*bytes);
}
