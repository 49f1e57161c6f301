// System error texts in English, whatever the user's locale.
#include "win32-exception.h"

#include <locale.h>
#include <string.h>

#include <cerrno>

std::string systemErrorText(uint32_t code) {
    // A fresh "C" locale for this call only, so the process's and the thread's locale are left
    // untouched.
    const locale_t english = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    if (english == static_cast<locale_t>(nullptr)) {
        return "Unknown error " + std::to_string(code);
    }
    // The text is copied into the string before the locale it came from is freed.
    std::string text = strerror_l(static_cast<int>(code), english);
    freelocale(english);
    return text;
}

Win32Exception::Win32Exception(const char* file, int line)
    : Win32Exception(file, line, static_cast<uint32_t>(errno)) {}

Win32Exception::Win32Exception(const char* file, int line, uint32_t code)
    : Exception(file, line), m_code(code), m_message(systemErrorText(code)) {}
