// Token-wide vendor operations: format, journal, extended information, and random bytes.
#include <cstring>

#include "libp11-int.h"
#include "tv/pkcs11_answers.h"

int PKCS11_format_token(PKCS11_SLOT* slot, const char* adminPin, size_t adminPinLength,
                        const char* userPin, size_t userPinLength, const char* label,
                        size_t labelLength) {
    PKCS11_slot_private* priv = PRIVSLOT(slot);
    PKCS11_CTX* ctx = priv->parent;
    // The slot's cached keys, certificates and data objects are dropped before any module call.
    pkcs11_destroy_token_caches(slot->token);
    CK_RV rv = CRYPTOKI_call(ctx, C_CloseAllSessions(priv->id));
    // Every session of the slot is gone now, ours included, and with it the login.
    if (priv->haveSession) {
        p11_session_free(priv->shared);
        priv->shared = nullptr;
        priv->haveSession = 0;
        priv->session = CK_INVALID_HANDLE;
    }
    priv->loggedIn = 0;
    if (rv != CKR_OK) {
        P11err_rv(0, rv);
        return -1;
    }
    TV_FORMAT_PARAMS params;
    std::memset(&params, 0, sizeof params);
    // The struct is zeroed and carries its own size. Every field that is not set below is
    // therefore 0.
    params.ulSizeofThis = sizeof params;
    params.pAdminPin = reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(adminPin));
    params.ulAdminPinLen = adminPinLength;
    params.pUserPin = reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(userPin));
    params.ulUserPinLen = userPinLength;
    // The policy is fixed here: both PINs must be at least 6 characters and allow 10 retries, and
    // both the admin and the user may change PINs.
    params.ulPinChangePolicy = TV_PIN_CHANGE_ADMIN_AND_USER;
    params.ulMinAdminPinLen = 6;
    params.ulMinUserPinLen = 6;
    params.ulMaxAdminPinRetries = 10;
    params.ulMaxUserPinRetries = 10;
    params.pLabel = reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(label));
    params.ulLabelLen = labelLength;
    // The admin PIN is passed twice: once as the call's own argument and once inside params.
    rv = PRIVCTX(ctx)->extended->C_EX_FormatToken(
        priv->id, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(adminPin)), adminPinLength,
        &params);
    if (rv != CKR_OK) {
        P11err_rv(0, rv);
        return -1;
    }
    return 0;
}

int PKCS11_get_journal(PKCS11_SLOT* slot, unsigned char* buffer, size_t* length) {
    PKCS11_slot_private* priv = PRIVSLOT(slot);
    // On entry *length is the caller's room; a null buffer with *length 0 makes the call a size
    // query. *length is changed only when the call succeeds.
    CK_ULONG size = *length;
    const CK_FUNCTION_LIST* method = PRIVCTX(priv->parent)->method;
    const CK_RV rv = PRIVCTX(priv->parent)->extended->C_EX_GetJournal(priv->id, buffer, &size);
    if (rv != CKR_OK) {
        P11err_rv(0, rv);
        return -1;
    }
    // A journal longer than its size was written only as far as it fit; the size asked for is
    // what the caller allocates.
    if (const CK_RV answered = buffer != nullptr ? tv::p11::checkAnswered(size, *length) : CKR_OK) {
        P11err_answer(method, answered, tv::p11::pastRoom("C_EX_GetJournal", size, *length));
        return -1;
    }
    // The bound on journal size applies to the query and the fetch alike, so a huge announced size
    // is refused before the caller allocates for it.
    if (const CK_RV most = tv::p11::checkAnnounced(tv::p11::Kind::Journal, size)) {
        P11err_answer(method, most,
                      tv::p11::pastMost("C_EX_GetJournal", tv::p11::Kind::Journal, size));
        return -1;
    }
    *length = size;
    return 0;
}

int PKCS11_get_token_info_ex(PKCS11_SLOT* slot, PKCS11_token_info_ex_st* out) {
    if (out == nullptr) {
        return -1;
    }
    PKCS11_slot_private* priv = PRIVSLOT(slot);
    PKCS11_CTX* ctx = priv->parent;
    TV_TOKEN_INFO_EXTENDED block;
    std::memset(&block, 0, sizeof block);
    block.ulSizeofThis = sizeof block;
    // The extended block and the standard token info are read with two separate calls. Either call
    // failing fails the whole call, and out is left unwritten.
    CK_RV rv = PRIVCTX(ctx)->extended->C_EX_GetTokenInfoExtended(priv->id, &block);
    if (rv != CKR_OK) {
        P11err_rv(0, rv);
        return -1;
    }
    CK_TOKEN_INFO info;
    rv = CRYPTOKI_call(ctx, C_GetTokenInfo(priv->id, &info));
    if (rv != CKR_OK) {
        P11err_rv(0, rv);
        return -1;
    }
    // Each CK_ULONG is narrowed to uint32_t.
    out->type = static_cast<uint32_t>(block.ulTokenType);
    out->flags = static_cast<uint32_t>(block.ulFlags);
    out->userRetriesLeft = static_cast<uint32_t>(block.ulUserPinRetriesLeft);
    out->hardwareMajor = info.hardwareVersion.major;
    out->revision = static_cast<uint32_t>(block.ulFirmwareRevision);
    out->freeMemory = static_cast<uint32_t>(block.ulFreeMemory);
    out->userPinLocked = (info.flags & CKF_USER_PIN_LOCKED) != 0 ? 1 : 0;
    // The count-low flag is set when either CKF_USER_PIN_COUNT_LOW or CKF_USER_PIN_FINAL_TRY is
    // set.
    out->userPinCountLow =
        (info.flags & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY)) != 0 ? 1 : 0;
    size_t serialLength = sizeof info.serialNumber;
    // The serial is blank-padded to 16 bytes, so "1234" followed by 12 blanks becomes "1234" and
    // an all-blank serial becomes "". out->serialNumber needs room for 16 bytes plus the
    // terminator.
    while (serialLength > 0 && info.serialNumber[serialLength - 1] == ' ') {
        --serialLength;
    }
    std::memcpy(out->serialNumber, info.serialNumber, serialLength);
    out->serialNumber[serialLength] = '\0';
    return 0;
}

int PKCS11_generate_random(PKCS11_SLOT* slot, unsigned char* buffer, unsigned int length) {
    PKCS11_slot_private* priv = PRIVSLOT(slot);
    // The slot's own open session is used. Without one the call fails with P11_R_NO_SESSION and
    // leaves buffer untouched.
    if (!priv->haveSession) {
        P11err(0, P11_R_NO_SESSION);
        return -1;
    }
    const CK_RV rv = CRYPTOKI_call(priv->parent, C_GenerateRandom(priv->session, buffer, length));
    if (rv != CKR_OK) {
        P11err_rv(0, rv);
        return -1;
    }
    return 0;
}
