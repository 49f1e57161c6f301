// Finding an error library by the name it was registered under. A GOST engine refused because a
// copy of it (the same engine from another file) is loaded raises its reason on the library that
// copy registered: the reason then reads as text, and the refused copy leaves no library of its
// own in OpenSSL's tables. Used by both engines' bind functions.
#pragma once

// The number of the error library past OpenSSL's own registered under `name`, 0 when none.
int gost_error_library_named(const char* name);
