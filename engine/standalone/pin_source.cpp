// PIN from a file or the prompt.
#include "standalone/pin_source.h"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <cstring>
#include <memory>

#include "util/errors.h"

namespace tveng {

int pinFromFile(const std::string& path, SecretBuffer& pin) {
    pin.wipe();
    std::unique_ptr<BIO, decltype(&BIO_free)> file(BIO_new_file(path.c_str(), "r"), BIO_free);
    if (!file) {
        return 0;
    }
    SecretBuffer line(kPinMaxLength);
    const int read = BIO_gets(file.get(), reinterpret_cast<char*>(line.bytes.data()),
                              static_cast<int>(line.bytes.size()));
    if (read <= 0) {
        return 0;
    }
    size_t length = static_cast<size_t>(read);
    if (length > 0 && line.bytes[length - 1] == '\n') {
        --length;
    }
    if (length > 0 && line.bytes[length - 1] == '\r') {
        --length;
    }
    pin.bytes.assign(line.bytes.begin(), line.bytes.begin() + static_cast<long>(length));
    return 1;
}

int pinFromPrompt(UI_METHOD* method, void* callbackData, SecretBuffer& pin) {
    pin.wipe();
    std::unique_ptr<UI, decltype(&UI_free)> ui(method != nullptr ? UI_new_method(method) : UI_new(),
                                               UI_free);
    if (!ui) {
        TVENG_ERR(ERR_R_MALLOC_FAILURE);
        return 0;
    }
    // UI_add_input_string writes up to the maximum size and a terminating zero.
    SecretBuffer entered(kPinMaxLength + 1);
    if (callbackData != nullptr) {
        UI_add_user_data(ui.get(), callbackData);
    }
    if (UI_add_input_string(ui.get(), "Enter PKCS#11 token PIN: ", UI_INPUT_FLAG_DEFAULT_PWD,
                            reinterpret_cast<char*>(entered.bytes.data()), 1,
                            static_cast<int>(kPinMaxLength)) < 0 ||
        UI_process(ui.get()) != 0) {
        return 0;
    }
    const auto* text = reinterpret_cast<const char*>(entered.bytes.data());
    const size_t length = strnlen(text, kPinMaxLength);
    if (length == 0) {
        return 0;
    }
    pin.bytes.assign(entered.bytes.begin(), entered.bytes.begin() + static_cast<long>(length));
    return 1;
}

}  // namespace tveng
