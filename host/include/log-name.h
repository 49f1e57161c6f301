// Names from outside (the files of a folder another user or program may write) as the host's log
// records show them. Used wherever such a name goes into a record (the trust store's folders).
#pragma once

#include <string>
#include <string_view>

// The name with each control character (C0, DEL, and C1 as UTF-8) and each backslash written as
// \xNN per byte: a name can neither end its record and forge the next one nor move a terminal's
// cursor. Other bytes stay as they are (the channel to the extension mends text that is not
// UTF-8).
std::string logName(std::string_view name);
