// The token's journal: one line per security event (logins, PIN changes, format, use of keys
// marked CKA_TV_JOURNAL), kept in "<token>/journal.log" and read through extended entry 21.
// Lines never hold PINs or key material.
#pragma once

#include <string>

#include "bytes.h"

namespace softtoken {

// The journal's file name in the token folder.
constexpr const char* kJournalFileName = "journal.log";

class Journal final {
public:
    explicit Journal(std::string folder);
    void record(const std::string& event) const;
    Bytes read() const;
    void clear() const;

private:
    std::string m_path;
};

}  // namespace softtoken
