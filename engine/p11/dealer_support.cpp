// Dealer instances and the two-call output convention.
#include "p11/dealer_support.h"

#include <openssl/err.h>

#include <string>

#include "p11/session_lock.h"
#include "tv/pkcs11_answers.h"
#include "tv/secure_bytes.h"
#include "util/errors.h"

namespace tveng {
namespace {

// The token said "buffer too small" in the call just made. The newest error is that call's own:
// an older error left on the queue by someone else must not decide whether the operation is
// still active.
bool tokenSaidBufferTooSmall() {
    const unsigned long newest = ERR_peek_last_error();
    return ERR_GET_LIB(newest) == ERR_TVENG_library_code() &&
           ERR_GET_REASON(newest) == pkcs11_buffer_too_small;
}

// Largest output a token is asked to produce only to end its operation.
constexpr CK_ULONG kScratchLimit = 1 << 16;

// Ends an operation the token keeps active after a length query or a "buffer too small". A call
// without length pointer is refused and so ends it on a module that follows PKCS#11, but SoftHSM2
// refuses it before looking at the operation and keeps it active. Completing the operation into
// a scratch buffer of the length the token named ends it on every module; the output (which may
// be plaintext) is wiped. The errors of these calls are not the caller's.
void endOperation(SessObj session, SessOneShotSlot call, CK_BYTE_PTR in, CK_ULONG inLength,
                  CK_ULONG needed) {
    ERR_set_mark();
    if (needed == 0 || needed > kScratchLimit) {
        (session.ops->*call)(&session, in, inLength, nullptr, nullptr);
    } else {
        tv::SecureBytes scratch(needed);
        CK_ULONG length = needed;
        (session.ops->*call)(&session, in, inLength, scratch.data(), &length);
    }
    ERR_pop_to_mark();
}

// The PKCS#11 name of a one-shot call, for the words of a refused answer.
const char* callName(SessOneShotSlot call) {
    if (call == &SessOps::sign) {
        return "C_Sign";
    }
    if (call == &SessOps::decrypt) {
        return "C_Decrypt";
    }
    return call == &SessOps::encrypt ? "C_Encrypt" : "C_Digest";
}

}  // namespace

tv_eng_p11_session* dealerTakeSession(SessObj session) {
    if (session.inst == nullptr || session.ops == nullptr) {
        TVENG_ERR(session_not_set);
        return nullptr;
    }
    session.ops->up_ref(&session);
    return session.inst;
}

void dealerReleaseSession(tv_eng_p11_session** inst) {
    if (inst == nullptr || *inst == nullptr) {
        return;
    }
    SessObj session = sessionFromHandle(*inst);
    *inst = nullptr;
    session.ops->free(&session);
}

int singleOutputOperation(SessObj session, SessInitSlot init, SessOneShotSlot call,
                          CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key, const unsigned char* in,
                          size_t inLength, unsigned char* out, size_t* outLength, size_t size) {
    if (outLength == nullptr || (in == nullptr && inLength != 0)) {
        TVENG_ERR(ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    return underSessionLock(session, [&] {
        if ((session.ops->*init)(&session, mechanism, key) != 1) {
            return 0;
        }
        auto* input = const_cast<CK_BYTE_PTR>(in);
        const CK_ULONG room = static_cast<CK_ULONG>(*outLength);
        CK_ULONG length = room;
        int done = (session.ops->*call)(&session, input, inLength, out, &length);
        bool active = false;
        const CK_FUNCTION_LIST* functions = session.inst->functions;
        if (done == 1 && out != nullptr) {
            done = acceptedAnswer(size != 0 ? tv::p11::checkAnsweredSize(length, room, size)
                                            : tv::p11::checkAnswered(length, room),
                                  functions, [&] {
                                      return size != 0 && length <= room
                                                 ? std::string(callName(call)) + " answered " +
                                                       std::to_string(length) + " bytes for " +
                                                       std::to_string(size)
                                                 : tv::p11::pastRoom(callName(call), length, room);
                                  });
        }
        // The length asked for is what the caller allocates.
        if (done == 1 && out == nullptr) {
            done = acceptedAnswer(
                tv::p11::checkAnnounced(tv::p11::Kind::Output, length), functions,
                [&] { return tv::p11::pastMost(callName(call), tv::p11::Kind::Output, length); });
            active = true;
        }
        if (done == 1) {
            active = out == nullptr;
            *outLength = static_cast<size_t>(length);
        } else if (active) {
            length = 0;  // ended without the output the module named
        } else if (out != nullptr && tokenSaidBufferTooSmall()) {
            active = true;
            // The length the module names is what the caller allocates next.
            if (acceptedAnswer(
                    tv::p11::checkAnnounced(tv::p11::Kind::Output, length), functions, [&] {
                        return tv::p11::pastMost(callName(call), tv::p11::Kind::Output, length);
                    }) == 1) {
                *outLength = static_cast<size_t>(length);
            }
        }
        if (active) {
            endOperation(session, call, input, inLength, length);
        }
        return done;
    });
}

int signatureOperation(SessObj session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key,
                       const unsigned char* in, size_t inLength, unsigned char* out,
                       size_t* outLength, size_t size) {
    const int done = singleOutputOperation(session, &SessOps::sign_init, &SessOps::sign, mechanism,
                                           key, in, inLength, out, outLength, size);
    if (done != 1 || out == nullptr) {
        return done;
    }
    return acceptedAnswer(tv::p11::checkSignatureHalves(out, static_cast<CK_ULONG>(*outLength)),
                          session.inst->functions,
                          [] { return tv::p11::zeroInSignature("C_Sign"); });
}

}  // namespace tveng
