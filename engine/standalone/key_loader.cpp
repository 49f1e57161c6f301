// Standalone key loading and random source.
#include "standalone/key_loader.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "p11/session.h"
#include "standalone/devices.h"
#include "standalone/module.h"
#include "standalone/object_search.h"
#include "standalone/p11_uri.h"
#include "standalone/pin_source.h"
#include "standalone/setting_failures.h"
#include "tv/c_boundary_guard.h"
#include "tv_engine.h"
#include "util/errors.h"
#include "tv/secure_bytes.h"

namespace tveng {
namespace {

constexpr std::string_view kFileScheme = "file:";

// What a key URI says besides the devices: the object template and the PIN sources.
struct KeyQuery {
    ObjectAttributes attributes;
    bool hasPinValue = false;
    tv::SecureBytes pinValue;
    bool hasPinSource = false;
    std::string pinFile;
};

// A session of the engine's own on the slot (closed when its last reference goes).
SessObj openSession(CK_FUNCTION_LIST_PTR functions, CK_SLOT_ID slot, CK_FLAGS flags) {
    CK_SESSION_HANDLE handle = 0;
    const CK_RV rv = functions->C_OpenSession(slot, flags, nullptr, nullptr, &handle);
    if (rv != CKR_OK) {
        TVENG_ERR(reasonOfCkRv(rv));
        return sessionNull();
    }
    SessObj session = sessionNew(functions, handle, 1, nullptr);
    if (session.inst == nullptr) {
        functions->C_CloseSession(handle);
    }
    return session;
}

// Whether the URI's PIN forms can be taken, for a public key's URI as for a private key's: one
// of them at most, and no empty pin-value (as with an empty PIN file: a login with no PIN would
// only use up one of the token's tries).
int checkPinForms(const KeyQuery& query) {
    if (query.hasPinValue && query.hasPinSource) {
        TVENG_ERR_DATA(ambiguous_p11_uri, "pin-value and pin-source: give one of them");
        return 0;
    }
    if (query.hasPinValue && query.pinValue.empty()) {
        TVENG_ERR_DATA(empty_pin, "pin-value is empty");
        return 0;
    }
    return 1;
}

// The PIN the URI or its file gives, else the prompt's; 0 with nothing when there is none.
int pinFor(const KeyQuery& query, UI_METHOD* ui, void* callbackData, tv::SecureBytes& pin) {
    if (query.hasPinValue) {
        pin = query.pinValue;
        return 1;
    }
    if (query.hasPinSource) {
        return pinFromFile(query.pinFile, pin);
    }
    return pinFromPrompt(ui, callbackData, pin);
}

// Logs in unless the user is already logged in on the token.
int logIn(SessObj& session, const KeyQuery& query, UI_METHOD* ui, void* callbackData) {
    CK_SESSION_INFO info{};
    ERR_set_mark();  // a module that cannot tell is asked for the PIN
    const int known = session.ops->get_session_info(&session, &info);
    ERR_pop_to_mark();
    if (known == 1 && info.state == CKS_RW_USER_FUNCTIONS) {
        return 1;
    }
    tv::SecureBytes pin;
    if (pinFor(query, ui, callbackData, pin) != 1) {
        return 0;
    }
    const int ok = session.ops->login(&session, CKU_USER, pin.data(), pin.size());
    tv::wipe(pin);
    return ok;
}

// The module of standalone mode, or NULL with why there is none: the failed "pkcs11_path", else
// a setting of an unknown name (a misspelled "pkcs11_path"?) and that "pkcs11_path" is not set;
// then no_pkcs11_library_loaded.
CK_FUNCTION_LIST_PTR moduleFunctions() {
    CK_FUNCTION_LIST_PTR functions = standaloneFunctions();
    if (functions != nullptr) {
        return functions;
    }
    if (TVENG_RAISE_SETTING_FAILURE(Setting::pkcs11_path)) {
        TVENG_ERR(no_pkcs11_library_loaded);
    } else {
        TVENG_RAISE_SETTING_FAILURE(Setting::unknown);
        TVENG_ERR_DATA(no_pkcs11_library_loaded, "pkcs11_path is not set");
    }
    return nullptr;
}

EVP_PKEY* loadKey(const char* uri, UI_METHOD* ui, void* callbackData, bool wantPrivate) {
    CK_FUNCTION_LIST_PTR functions = moduleFunctions();
    if (functions == nullptr) {
        return nullptr;
    }
    if (uri == nullptr) {
        TVENG_ERR(ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    std::vector<Device> devices;
    if (readDevices(functions, devices) != 1) {
        return nullptr;
    }
    KeyQuery query;
    const int parsed = parseP11Uri(uri, [&](UriAttribute attribute, const tv::SecureBytes& value) {
        switch (attribute) {
            case UriAttribute::id:
                query.attributes.emplace_back(
                    CKA_ID, std::vector<unsigned char>(value.begin(), value.end()));
                return 1;
            case UriAttribute::object:
                query.attributes.emplace_back(
                    CKA_LABEL, std::vector<unsigned char>(value.begin(), value.end()));
                return 1;
            case UriAttribute::pin_value:
                query.hasPinValue = true;
                query.pinValue = value;
                return 1;
            case UriAttribute::pin_source: {
                const std::string_view source(reinterpret_cast<const char*>(value.data()),
                                              value.size());
                if (source.substr(0, kFileScheme.size()) != kFileScheme) {
                    TVENG_ERR(wrong_uri);
                    return 0;
                }
                query.hasPinSource = true;
                query.pinFile = std::string(source.substr(kFileScheme.size()));
                return 1;
            }
            default:
                keepMatchingDevices(devices, attribute, value);
                return 1;
        }
    });
    if (parsed != 1 || checkPinForms(query) != 1) {
        return nullptr;
    }
    if (devices.size() != 1) {
        TVENG_ERR(devices.empty() ? could_not_find_token : ambiguous_p11_uri);
        return nullptr;
    }
    SessObj session = openSession(functions, devices[0].slot, CKF_SERIAL_SESSION | CKF_RW_SESSION);
    if (session.inst == nullptr) {
        return nullptr;
    }
    EVP_PKEY* key = nullptr;
    if (!wantPrivate || logIn(session, query, ui, callbackData) == 1) {
        const CK_OBJECT_HANDLE pub =
            findOneObject(session, query.attributes, CKO_PUBLIC_KEY, could_not_find_public_key);
        const CK_OBJECT_HANDLE priv =
            pub != 0 && wantPrivate ? findOneObject(session, query.attributes, CKO_PRIVATE_KEY,
                                                    could_not_find_private_key)
                                    : 0;
        if (pub != 0 && (!wantPrivate || priv != 0)) {
            key = tv_eng_p11_key_pair_wrap(session.inst, priv, pub);
        }
    }
    session.ops->free(&session);  // the key holds its own references
    return key;
}

}  // namespace

EVP_PKEY* loadPrivateKey(ENGINE*, const char* uri, UI_METHOD* ui, void* callbackData) {
    return tv::guardCBoundary<EVP_PKEY*>(nullptr, tveng::raiseEngError, [&]() -> EVP_PKEY* {
        return loadKey(uri, ui, callbackData, true);
    });
}

EVP_PKEY* loadPublicKey(ENGINE*, const char* uri, UI_METHOD* ui, void* callbackData) {
    return tv::guardCBoundary<EVP_PKEY*>(nullptr, tveng::raiseEngError, [&]() -> EVP_PKEY* {
        return loadKey(uri, ui, callbackData, false);
    });
}

int tv_eng_standalone_set_rand_token(const char* uri) {
    CK_FUNCTION_LIST_PTR functions = moduleFunctions();
    if (functions == nullptr) {
        return 0;
    }
    std::vector<Device> devices;
    if (readDevices(functions, devices) != 1) {
        return 0;
    }
    if (devices.empty()) {
        TVENG_ERR(could_not_find_token);
        return 0;
    }
    const int parsed = parseP11Uri(uri != nullptr ? uri : "",
                                   [&](UriAttribute attribute, const tv::SecureBytes& value) {
                                       if (!isTokenAttribute(attribute)) {
                                           TVENG_ERR(unsupported_attr_type);
                                           return 0;
                                       }
                                       keepMatchingDevices(devices, attribute, value);
                                       return 1;
                                   });
    if (parsed != 1) {
        return 0;
    }
    // Random from any token the URI names is as good as from another: the first is taken.
    if (devices.empty()) {
        TVENG_ERR(could_not_find_token);
        return 0;
    }
    SessObj session = openSession(functions, devices[0].slot, CKF_SERIAL_SESSION);
    if (session.inst == nullptr) {
        return 0;
    }
    if (tv_eng_rand_set0_p11_session(session.inst) != 1) {
        session.ops->free(&session);
        return 0;
    }
    return 1;
}

}  // namespace tveng
