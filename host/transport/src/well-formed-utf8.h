// Mends text that must go out as UTF-8: every ill-formed sequence becomes U+FFFD. Used by the
// channel writer, so no text a handler or a log line carries can make a reply unsendable.
#pragma once

#include <string>
#include <string_view>

// The text with each maximal ill-formed subpart (Unicode's "substitution of maximal subparts")
// replaced by U+FFFD; well-formed text comes back unchanged.
std::string wellFormedUtf8(std::string_view text);
