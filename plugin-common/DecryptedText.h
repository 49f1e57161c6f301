// The decrypted content of a CMS envelope as the page receives it: Base64 when the page asked for
// it, otherwise the bytes themselves, which must then be text. Used by the plug-ins' cmsDecrypt;
// the check is public so plug-in 1's member answers the same way.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// True when the bytes are well-formed UTF-8: no overlong forms, no surrogates, nothing above
// U+10FFFF, no truncated sequence.
bool isWellFormedUtf8(const unsigned char* bytes, size_t size);

// Base64 of the content when asked; otherwise the content as text. Content with a zero byte or
// that is not UTF-8 is refused with BadParamsException (code 2): the page would get it cut short
// or mangled.
std::string decryptedText(const std::vector<unsigned char>& content, bool base64);
