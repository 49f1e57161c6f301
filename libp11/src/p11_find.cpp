// One walk over the objects matching a template: the find loop every cache load shares.
#include "libp11-int.h"
#include "tv/pkcs11_answers.h"

int pkcs11_for_each_object(PKCS11_TOKEN* token, CK_ATTRIBUTE* search, CK_ULONG count,
                           const std::function<int(CK_SESSION_HANDLE, CK_OBJECT_HANDLE)>& visit) {
    CK_SESSION_HANDLE session;
    if (!pkcs11_token_session(token, &session)) {
        return -1;
    }
    PKCS11_CTX* ctx = TOKEN2CTX(token);
    CK_RV rv = CRYPTOKI_call(ctx, C_FindObjectsInit(session, search, count));
    if (rv != CKR_OK) {
        P11err_rv(0, rv);
        return -1;
    }
    int result = 0;
    for (;;) {
        CK_OBJECT_HANDLE object;
        CK_ULONG found = 0;
        rv = CRYPTOKI_call(ctx, C_FindObjects(session, &object, 1, &found));
        if (rv == CKR_OK) {
            rv = tv::p11::checkAnswered(found, 1);
        }
        if (rv != CKR_OK) {
            P11err_rv(0, rv);
            result = -1;
            break;
        }
        if (found == 0) {
            break;
        }
        if (visit(session, object) != 0) {
            result = -1;
            break;
        }
    }
    CRYPTOKI_call(ctx, C_FindObjectsFinal(session));
    return result;
}
