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
    const CK_FUNCTION_LIST* method = PRIVCTX(ctx)->method;
    int result = 0;
    // A module whose search never ends would keep the caller: past the most objects a search
    // takes, it is refused.
    for (CK_ULONG visited = 0;; ++visited) {
        CK_OBJECT_HANDLE object;
        CK_ULONG found = 0;
        rv = CRYPTOKI_call(ctx, C_FindObjects(session, &object, 1, &found));
        if (rv != CKR_OK) {
            P11err_rv(0, rv);
            result = -1;
            break;
        }
        if (const CK_RV answered = tv::p11::checkAnswered(found, 1)) {
            P11err_answer(method, answered, tv::p11::pastRoom("C_FindObjects", found, 1));
            result = -1;
            break;
        }
        if (found == 0) {
            break;
        }
        if (tv::p11::checkAnnounced(tv::p11::Kind::Objects, visited + 1) != CKR_OK) {
            P11err_answer(method, CKR_DEVICE_ERROR, tv::p11::searchWithoutEnd("C_FindObjects"));
            result = -1;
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
