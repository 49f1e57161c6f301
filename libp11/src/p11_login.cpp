// The slot's read-write session, login and logout, and the PIN operations.
#include <cstring>

#include "libp11-int.h"

namespace {

CK_ULONG pinLength(const char* pin) {
    return pin != nullptr ? static_cast<CK_ULONG>(std::strlen(pin)) : 0;
}

CK_UTF8CHAR_PTR pinBytes(const char* pin) {
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin));
}

// The token took a PIN operation: its record is read again for its new flags. A token that
// cannot be read at once (pulled just then, a device error) has taken it all the same, so that is
// no failure of the operation; the slot then has no record (token NULL), as for a token found
// absent, until the slots are read again.
void readTokenAfterPinOperation(PKCS11_SLOT* slot) {
    ERR_set_mark();
    if (PKCS11_check_token(SLOT2CTX(slot), slot) != 0) {
        ERR_pop_to_mark();
    } else {
        ERR_clear_last_mark();
    }
}

}  // namespace

int PKCS11_open_session(PKCS11_SLOT* slot) {
    PKCS11_slot_private* priv = PRIVSLOT(slot);
    PKCS11_CTX* ctx = priv->parent;
    if (priv->haveSession) {
        pkcs11_close_session(slot);
    }
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    const CK_RV rv = CRYPTOKI_call(ctx, C_OpenSession(priv->id, CKF_RW_SESSION | CKF_SERIAL_SESSION,
                                                      nullptr, nullptr, &session));
    if (rv != CKR_OK) {
        P11err_rv(0, rv);
        return -1;
    }
    priv->session = session;
    priv->haveSession = 1;
    // The session works without the shared object; only the engine's token work needs it.
    priv->shared = p11_session_new(PRIVCTX(ctx)->method, PRIVCTX(ctx)->extended, session);
    return 0;
}

int pkcs11_close_session(PKCS11_SLOT* slot) {
    PKCS11_slot_private* priv = PRIVSLOT(slot);
    if (!priv->haveSession) {
        return 0;
    }
    pkcs11_destroy_token_caches(slot->token);
    p11_session_free(priv->shared);
    priv->shared = nullptr;
    const CK_RV rv = CRYPTOKI_call(priv->parent, C_CloseSession(priv->session));
    if (rv != CKR_OK) {
        P11err_rv(0, rv);
        return -1;
    }
    priv->haveSession = 0;
    // A closed session ends its login too.
    priv->loggedIn = 0;
    return 0;
}

int PKCS11_login(PKCS11_SLOT* slot, int so, const char* pin) {
    PKCS11_slot_private* priv = PRIVSLOT(slot);
    pkcs11_destroy_token_caches(slot->token);
    if (priv->loggedIn && PKCS11_logout(slot) != 0) {
        return -1;
    }
    if (!priv->haveSession && PKCS11_open_session(slot) != 0) {
        return -1;
    }
    const CK_RV rv = CRYPTOKI_call(priv->parent, C_Login(priv->session, so ? CKU_SO : CKU_USER,
                                                         pinBytes(pin), pinLength(pin)));
    if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) {
        P11err_rv(0, rv);
        return -1;
    }
    priv->loggedIn = 1;
    priv->loginUnchecked = rv == CKR_USER_ALREADY_LOGGED_IN ? 1 : 0;
    return 0;
}

int PKCS11_login_unchecked(PKCS11_SLOT* slot) {
    const PKCS11_slot_private* priv = PRIVSLOT(slot);
    return priv->loggedIn && priv->loginUnchecked ? 1 : 0;
}

int PKCS11_logout(PKCS11_SLOT* slot) {
    PKCS11_slot_private* priv = PRIVSLOT(slot);
    if (!priv->loggedIn) {
        return 0;
    }
    pkcs11_destroy_token_caches(slot->token);
    if (!priv->haveSession) {
        P11err(0, P11_R_NO_SESSION);
        return -1;
    }
    const CK_RV rv = CRYPTOKI_call(priv->parent, C_Logout(priv->session));
    if (rv != CKR_OK && rv != CKR_USER_NOT_LOGGED_IN) {
        P11err_rv(0, rv);
        return -1;
    }
    priv->loggedIn = 0;
    return 0;
}

int PKCS11_get_session_info(PKCS11_SLOT* slot) {
    PKCS11_slot_private* priv = PRIVSLOT(slot);
    PKCS11_CTX* ctx = priv->parent;
    if (!priv->haveSession) {
        return 0;
    }
    // A probe whose only purpose is to make the module notice a removed token or closed session.
    CRYPTOKI_call(ctx, C_DestroyObject(priv->session, 0xFFFFFFFFUL));
    CK_SESSION_INFO info;
    CK_RV rv = CRYPTOKI_call(ctx, C_GetSessionInfo(priv->session, &info));
    if (rv != CKR_OK) {
        P11err_rv(0, rv);
        return -1;
    }
    if (!priv->loggedIn || info.state == CKS_RW_USER_FUNCTIONS) {
        return 0;
    }
    PKCS11_logout(slot);
    TV_TOKEN_INFO_EXTENDED extended;
    std::memset(&extended, 0, sizeof extended);
    extended.ulSizeofThis = sizeof extended;
    rv = PRIVCTX(ctx)->extended->C_EX_GetTokenInfoExtended(priv->id, &extended);
    if (rv != CKR_OK) {
        P11err_rv(0, rv);
        return -1;
    }
    CK_TOKEN_INFO tokenInfo;
    rv = CRYPTOKI_call(ctx, C_GetTokenInfo(priv->id, &tokenInfo));
    if (rv != CKR_OK) {
        P11err_rv(0, rv);
        return -1;
    }
    if ((tokenInfo.flags & CKF_USER_PIN_LOCKED) != 0) {
        P11err(0, CKR_PIN_LOCKED);
    }
    return -1;
}

int PKCS11_change_pin(PKCS11_SLOT* slot, const char* oldPin, const char* newPin) {
    PKCS11_slot_private* priv = PRIVSLOT(slot);
    if (!priv->haveSession) {
        P11err(0, P11_R_NO_SESSION);
        return -1;
    }
    const CK_RV rv =
        CRYPTOKI_call(priv->parent, C_SetPIN(priv->session, pinBytes(oldPin), pinLength(oldPin),
                                             pinBytes(newPin), pinLength(newPin)));
    if (rv != CKR_OK) {
        P11err_rv(0, rv);
        return -1;
    }
    readTokenAfterPinOperation(slot);
    return 0;
}

int PKCS11_init_pin(PKCS11_TOKEN* token, const char* pin) {
    PKCS11_SLOT* slot = TOKEN2SLOT(token);
    PKCS11_slot_private* priv = PRIVSLOT(slot);
    if (!priv->haveSession) {
        P11err(0, P11_R_NO_SESSION);
        return -1;
    }
    const CK_RV rv =
        CRYPTOKI_call(priv->parent, C_InitPIN(priv->session, pinBytes(pin), pinLength(pin)));
    if (rv != CKR_OK) {
        P11err_rv(0, rv);
        return -1;
    }
    readTokenAfterPinOperation(slot);
    return 0;
}

int PKCS11_unblock_user_pin(PKCS11_SLOT* slot) {
    PKCS11_slot_private* priv = PRIVSLOT(slot);
    if (!priv->haveSession) {
        P11err(0, P11_R_NO_SESSION);
        return -1;
    }
    const CK_RV rv = PRIVCTX(priv->parent)->extended->C_EX_UnblockUserPIN(priv->session);
    if (rv != CKR_OK) {
        P11err_rv(0, rv);
        return -1;
    }
    readTokenAfterPinOperation(slot);
    return 0;
}

PKCS11_session_ref* PKCS11_get_session_ref(PKCS11_SLOT* slot) {
    // OpenSSL's allocator: the engine releases the record with OPENSSL_free.
    auto* ref = static_cast<PKCS11_session_ref*>(OPENSSL_zalloc(sizeof(PKCS11_session_ref)));
    if (ref == nullptr) {
        return nullptr;
    }
    ref->functionList = PRIVCTX(SLOT2CTX(slot))->method;
    ref->session = PRIVSLOT(slot)->session;
    return ref;
}
