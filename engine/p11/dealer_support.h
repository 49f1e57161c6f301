// What the RSA, GOST and ECDSA dealers share: their instance is a session object instance with one
// reference of its own, and their sign and decrypt sequences follow PKCS#11's two-call output
// convention. Used by p11/*_dealer.cpp only.
#pragma once

#include <cstddef>

#include "p11/session.h"

namespace tveng {

// A new reference on the session for a dealer, or NULL (session_not_set).
tv_eng_p11_session* dealerTakeSession(SessObj session);
// Drops the dealer's reference and clears the instance.
void dealerReleaseSession(tv_eng_p11_session** inst);

// An operation's Init and its one-shot call, as session table members.
using SessInitSlot = decltype(&SessOps::sign_init);
using SessOneShotSlot = decltype(&SessOps::sign);

// Init and then the one-shot call with the caller's output, under the session lock. A NULL output
// asks for the length; a buffer the token finds too small gets the needed length and the token's
// pkcs11_buffer_too_small. Either way the token keeps the operation active, so it is ended here
// by one more call whose output and errors are dropped. An output the token reports past the
// buffer, or of another size than `size` (0: any size that fits), is refused with
// wrong_data_from_token. 1 or 0.
int singleOutputOperation(SessObj session, SessInitSlot init, SessOneShotSlot call,
                          CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key, const unsigned char* in,
                          size_t inLength, unsigned char* out, size_t* outLength, size_t size);

// singleOutputOperation for a signature of two numbers (GOST, ECDSA), of `size` bytes: one whose
// r or s is zero is refused with wrong_data_from_token, as no signature at all. 1 or 0.
int signatureOperation(SessObj session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key,
                       const unsigned char* in, size_t inLength, unsigned char* out,
                       size_t* outLength, size_t size);

}  // namespace tveng
