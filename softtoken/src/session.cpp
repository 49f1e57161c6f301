/*
 * CryptoOperation keeps one operation's state from init to end: start always resets first, so
 * nothing of an earlier operation carries over. reset wipes the key snapshot, the buffered input
 * and any kept result. Session's destructor and endOperations reset all five operations and drop
 * the search.
 */
#include "session.h"

#include "ck_error.h"

namespace softtoken {

void CryptoOperation::start(Mechanism m, CK_OBJECT_HANDLE handle, Attributes keyAttrs) {
    reset();
    active = true;
    mechanism = std::move(m);
    keyHandle = handle;
    key = std::move(keyAttrs);
}

void CryptoOperation::takeCall(Parts kind) {
    // The first call after start fixes the kind, and every later call must match it.
    require(parts == Parts::NotYet || parts == kind, CKR_OPERATION_ACTIVE);
    parts = kind;
}

void CryptoOperation::dropResult() {
    if (result) {
        wipe(*result);
    }
    result.reset();
    wipe(resultFor);
}

void CryptoOperation::reset() {
    active = false;
    parts = Parts::NotYet;
    mechanism = Mechanism();
    keyHandle = 0;
    key.wipeAll();
    wipe(data);
    dropResult();
}

Session::~Session() {
    endOperations();
}

bool Session::hasKeyOperation() const {
    return sign.active || verify.active || encrypt.active || decrypt.active;
}

void Session::endOperations() {
    for (CryptoOperation* op : {&sign, &verify, &encrypt, &decrypt, &digest}) {
        op->reset();
    }
    search = Search();
}

}  // namespace softtoken
