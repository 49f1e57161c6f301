// plugin1: lists of text read from the page's option values: a held list of texts as it is, or a
// page array (any object with "length" and the properties 0 to n-1) read element by element.
// QuorvexImpl's signing, verification, request and time-stamp members read their certificate
// lists with these.
#pragma once

#include "variant.h"

#include <string>
#include <tuple>
#include <vector>

namespace plugin1 {

using TextList = std::vector<std::string>;

// Each element converted to text; FB::bad_variant_cast at the first that does not convert.
TextList toTextList(const FB::VariantList& values);

// The value read as a list (a page array becomes its elements), each element then as text;
// FB::bad_variant_cast when the value is no list or an element no text.
TextList readTextList(const FB::variant& value);

// A held list of texts, or a page object read as an array; any other value, or an element that
// is no text, raises FB::bad_variant_cast. A script error of a read passes unchanged.
TextList readListOption(const FB::variant& value);

// The lists under "certificates", "CA" and "CRL", in that order; an absent key gives an empty
// list, other keys are not read.
std::tuple<TextList, TextList, TextList> parseCertificatesOption(const FB::VariantMap& options);

}  // namespace plugin1
