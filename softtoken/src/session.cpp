#include "session.h"

namespace softtoken {

void CryptoOperation::start(Mechanism m, CK_OBJECT_HANDLE handle, Attributes keyAttrs) {
    reset();
    active = true;
    mechanism = std::move(m);
    keyHandle = handle;
    key = std::move(keyAttrs);
}

void CryptoOperation::reset() {
    active = false;
    mechanism = Mechanism();
    keyHandle = 0;
    key.wipeAll();
    wipe(data);
    if (result) {
        wipe(*result);
    }
    result.reset();
}

Session::~Session() {
    for (CryptoOperation* op : {&sign, &verify, &encrypt, &decrypt, &digest}) {
        op->reset();
    }
}

}  // namespace softtoken
