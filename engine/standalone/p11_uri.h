// The "pkcs11:" URIs (RFC 7512) that standalone mode accepts: the token attributes, id and object
// in the path, pin-value and pin-source in the query, percent-encoded values. Used by the key
// loaders and the "rand_token" command.
#pragma once

#include <functional>
#include <string_view>

#include "tv/secure_bytes.h"

namespace tveng {

enum class UriAttribute {
    manufacturer,  // path
    serial,        // path
    model,         // path
    token,         // path
    id,            // path
    object,        // path
    pin_value,     // query
    pin_source,    // query
};

// Called once per attribute, in URI order, with the decoded value (the buffer is wiped after
// the call: it may hold a PIN). A result below 1 stops parsing and becomes its result.
using UriVisitor = std::function<int(UriAttribute, const tv::SecureBytes& value)>;

// 1 when the whole URI was read; 0 with wrong_uri for a text that is not such a URI (other
// scheme, unknown attribute or one in the wrong part, an attribute given twice, bad
// percent-encoding; an attribute refused is named, without its value); else the visitor's
// result.
int parseP11Uri(std::string_view uri, const UriVisitor& visit);

}  // namespace tveng
