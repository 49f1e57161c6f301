// What the token tells on standard error of a file it skipped, removed or could not use: the
// program that loaded the module (tvlink) may keep it in its log.
#pragma once

#include <string>

namespace softtoken {

// "softtoken: " and the text, one line; names from the token's folders (which another program
// may write) with their control characters escaped as tvlink's log shows names.
void warn(const std::string& text);

}  // namespace softtoken
