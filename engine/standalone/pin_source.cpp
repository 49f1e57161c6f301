// PIN from a file or the prompt.
#include "standalone/pin_source.h"

#include <openssl/err.h>

#include <cstring>

#include "tv/openssl_handles.h"
#include "tv/safe_files.h"
#include "util/errors.h"

namespace tveng {

int pinFromFile(const std::string& path, tv::SecureBytes& pin) {
    tv::wipe(pin);
    // The file is the user's to name (a link of theirs is followed), but only a regular file is
    // read and nothing waits: a FIFO there would hang the program that loads the key.
    tv::SecureBytes line;
    try {
        const tv::files::Descriptor file =
            tv::files::openForReading(path, tv::files::Links::follow);
        // The first line is all that is read, up to the longest PIN less its terminating zero.
        tv::files::readUpTo(file, path, kPinMaxLength - 1, line);
    } catch (const tv::files::FileError& e) {
        ERR_raise_data(ERR_LIB_SYS, e.error(), "pin-source %s", e.what());
        return 0;
    }
    // The line ends at its line break; a zero byte ends the text.
    size_t length = 0;
    while (length < line.size() && line[length] != '\n' && line[length] != '\0') {
        ++length;
    }
    if (length > 0 && line[length - 1] == '\r') {
        --length;
    }
    // An empty first line is no PIN: sent to C_Login it would only use up one of the token's
    // tries, and every later run would use up another.
    if (length == 0) {
        TVENG_ERR(empty_pin);
        return 0;
    }
    pin.assign(line.begin(), line.begin() + static_cast<long>(length));
    return 1;
}

int pinFromPrompt(UI_METHOD* method, void* callbackData, tv::SecureBytes& pin) {
    tv::wipe(pin);
    openssl::UiPtr ui(method != nullptr ? UI_new_method(method) : UI_new());
    if (!ui) {
        TVENG_ERR(ERR_R_MALLOC_FAILURE);
        return 0;
    }
    // UI_add_input_string writes up to the maximum size and a terminating zero.
    tv::SecureBytes entered(kPinMaxLength + 1);
    if (callbackData != nullptr) {
        UI_add_user_data(ui.get(), callbackData);
    }
    if (UI_add_input_string(ui.get(), "Enter PKCS#11 token PIN: ", UI_INPUT_FLAG_DEFAULT_PWD,
                            reinterpret_cast<char*>(entered.data()), 1,
                            static_cast<int>(kPinMaxLength)) < 0 ||
        UI_process(ui.get()) != 0) {
        return 0;
    }
    const auto* text = reinterpret_cast<const char*>(entered.data());
    const size_t length = strnlen(text, kPinMaxLength);
    if (length == 0) {
        return 0;
    }
    pin.assign(entered.begin(), entered.begin() + static_cast<long>(length));
    return 1;
}

}  // namespace tveng
