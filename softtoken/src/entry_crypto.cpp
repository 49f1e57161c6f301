// C_* entry points: sign, verify, encrypt, decrypt and digest, single- and multi-part.
#include <functional>

#include "crypto_dispatch.h"
#include "digest_family.h"
#include "entry_util.h"
#include "module.h"

using namespace softtoken;
using crypto_dispatch::Use;

namespace {

// A null pointer is accepted only with length zero. The bytes join the input the operation keeps
// until its final call.
void appendInput(CryptoOperation& op, const CK_BYTE* data, CK_ULONG len) {
    require(data != nullptr || len == 0, CKR_ARGUMENTS_BAD);
    if (len > 0) {
        op.data.insert(op.data.end(), data, data + len);
    }
}

// Starts the session operation chosen by the member pointer which. Every check runs before start,
// so a refused mechanism or key leaves the operation inactive and another init may follow.
CK_RV initOperation(const char* name, CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech,
                    CK_OBJECT_HANDLE key, CryptoOperation Session::*which, Use use) {
    Module& m = Module::instance();
    return m.call(name, [&] {
        Session& s = m.session(h);
        CryptoOperation& op = s.*which;
        // A second init while one runs is refused without disturbing the running operation.
        require(!op.active, CKR_OPERATION_ACTIVE);
        Mechanism mm = Mechanism::fromCk(mech);
        const Attributes& attrs = m.openObject(s, key, CKR_KEY_HANDLE_INVALID);
        crypto_dispatch::check(use, mm, attrs);
        op.start(std::move(mm), key, attrs);
        return CKR_OK;
    });
}

// The end of an operation that produces output, following the two-call convention: the result
// is made once and kept until the caller has fetched it. A kept result answers only a call with
// the same input as the length query it was made for: other input (a single-part call's data)
// gets a result of its own.
CK_RV finishOperation(
    const char* name, CK_SESSION_HANDLE h, CryptoOperation Session::*which, const CK_BYTE* data,
    CK_ULONG dataLen, bool withData, CK_BYTE* out, CK_ULONG* outLen,
    const std::function<Bytes(CryptoOperation&, Session&, const Bytes&)>& compute) {
    Module& m = Module::instance();
    return m.call(name, [&] {
        Session& s = m.session(h);
        CryptoOperation& op = s.*which;
        // An operation that was never started is refused and nothing is reset; every failure after
        // this point ends the operation.
        require(op.active, CKR_OPERATION_NOT_INITIALIZED);
        try {
            require(outLen != nullptr, CKR_ARGUMENTS_BAD);
            // The kind of call, single-part with data or a final call without, goes to the
            // operation before any work, inside the block whose failures reset it.
            op.takeCall(withData ? CryptoOperation::Parts::Single : CryptoOperation::Parts::Multi);
            Bytes callInput = withData ? inputBytes(data, dataLen) : Bytes();
            // A new result is made when none is kept or the kept one was made for different call
            // input. For example, a C_Sign length query with data A followed by a call with data B
            // signs again over B.
            if (!op.result || op.resultFor != callInput) {
                op.dropResult();
                // input is a copy, so op.data keeps the accumulated input for the later call with
                // the buffer.
                Bytes input = op.data;
                input.insert(input.end(), callInput.begin(), callInput.end());
                try {
                    op.result = compute(op, s, input);
                } catch (...) {
                    // Both copies of the message are wiped even on failure; the error then reaches
                    // the outer catch, which ends the operation.
                    wipe(input);
                    wipe(callInput);
                    throw;
                }
                wipe(input);
                op.resultFor = std::move(callInput);
            } else {
                // The kept result answers the call, so this copy of the repeated input is no
                // longer needed.
                wipe(callInput);
            }
        } catch (...) {
            op.reset();
            throw;
        }
        // Only a call with a buffer that returns CKR_OK ends the operation. A length query (null
        // out), or any other return from putOutput, keeps the operation and its result for the
        // next call.
        const CK_RV rv = putOutput(*op.result, out, outLen);
        if (out != nullptr && rv == CKR_OK) {
            op.reset();
        }
        return rv;
    });
}

// More input: a result kept for a length query no longer answers. take is false for a length
// query, which takes nothing.
void takeUpdate(CryptoOperation& op, const CK_BYTE* data, CK_ULONG len, bool take) {
    require(op.active, CKR_OPERATION_NOT_INITIALIZED);
    try {
        op.takeCall(CryptoOperation::Parts::Multi);
        // A length query (take false) still passes through takeCall but leaves the kept result and
        // the input as they are.
        if (take) {
            // Dropping the kept result first means no final call can hand out output made before
            // this data arrived.
            op.dropResult();
            appendInput(op, data, len);
        }
    } catch (...) {
        // Any failure, bad arguments included, ends the operation.
        op.reset();
        throw;
    }
}

CK_RV updateOperation(const char* name, CK_SESSION_HANDLE h, CryptoOperation Session::*which,
                      const CK_BYTE* data, CK_ULONG len) {
    Module& m = Module::instance();
    return m.call(name, [&] {
        takeUpdate(m.session(h).*which, data, len, true);
        return CKR_OK;
    });
}

// Encryption and decryption keep their input until the final call, so an update gives no output:
// a length query (no output buffer) is answered 0 and takes no input, which the call with the
// buffer brings again.
CK_RV cipherUpdate(const char* name, CK_SESSION_HANDLE h, CryptoOperation Session::*which,
                   const CK_BYTE* data, CK_ULONG len, const CK_BYTE* out, CK_ULONG* outLen) {
    Module& m = Module::instance();
    return m.call(name, [&] {
        CryptoOperation& op = m.session(h).*which;
        require(op.active, CKR_OPERATION_NOT_INITIALIZED);
        // Without outLen the update cannot answer, so the operation is ended as any failed call
        // ends it.
        if (outLen == nullptr) {
            op.reset();
            throw CkError(CKR_ARGUMENTS_BAD);
        }
        // Input is taken only when out is given; otherwise the same data would be taken twice,
        // once for the length query and again when the caller repeats with a buffer.
        takeUpdate(op, data, len, out != nullptr);
        *outLen = 0;
        return CKR_OK;
    });
}

// Keys with CKA_TV_JOURNAL set get a record on the session's token naming their CKA_ID in hex. It
// is written only after sign returns, and once per result, because finishOperation reuses a kept
// signature.
Bytes doSign(CryptoOperation& op, Session& s, const Bytes& input) {
    Bytes sig = crypto_dispatch::sign(op.mechanism, op.key, input);
    if (op.key.getBool(CKA_TV_JOURNAL, false)) {
        Module::instance().tokenOf(s).record("sign with key " +
                                             toHex(op.key.getOr(CKA_ID, Bytes())));
    }
    return sig;
}

Bytes doEncrypt(CryptoOperation& op, Session&, const Bytes& input) {
    return crypto_dispatch::encrypt(op.mechanism, op.key, input);
}

Bytes doDecrypt(CryptoOperation& op, Session&, const Bytes& input) {
    return crypto_dispatch::decrypt(op.mechanism, op.key, input);
}

Bytes doDigest(CryptoOperation& op, Session&, const Bytes& input) {
    return digest_family::digest(op.mechanism, input);
}

// Verification returns no data, so nothing is kept: the operation ends after every call, whether
// the signature is good, bad or an error was thrown.
CK_RV finishVerify(const char* name, CK_SESSION_HANDLE h, const CK_BYTE* data, CK_ULONG dataLen,
                   bool withData, const CK_BYTE* sig, CK_ULONG sigLen) {
    Module& m = Module::instance();
    return m.call(name, [&] {
        Session& s = m.session(h);
        CryptoOperation& op = s.verify;
        require(op.active, CKR_OPERATION_NOT_INITIALIZED);
        bool good = false;
        try {
            op.takeCall(withData ? CryptoOperation::Parts::Single : CryptoOperation::Parts::Multi);
            if (withData) {
                // The single-part call's data joins op.data, and the whole buffer is verified at
                // once.
                appendInput(op, data, dataLen);
            }
            // A wrong signature is a false result and becomes CKR_SIGNATURE_INVALID; a wrongly
            // sized one throws from the family, such as CKR_SIGNATURE_LEN_RANGE for EC.
            good = crypto_dispatch::verify(op.mechanism, op.key, op.data, inputBytes(sig, sigLen));
        } catch (...) {
            op.reset();
            throw;
        }
        op.reset();
        return good ? CKR_OK : CKR_SIGNATURE_INVALID;
    });
}

}  // namespace

extern "C" {

CK_RV C_EncryptInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE key) {
    return initOperation("C_EncryptInit", h, mech, key, &Session::encrypt, Use::Encrypt);
}

CK_RV C_Encrypt(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR out,
                CK_ULONG_PTR outLen) {
    // Single-part encryption passes its data with withData true, so the data joins op.data and is
    // compared against the kept result's input.
    return finishOperation("C_Encrypt", h, &Session::encrypt, data, len, true, out, outLen,
                           doEncrypt);
}

CK_RV C_EncryptUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR out,
                      CK_ULONG_PTR outLen) {
    return cipherUpdate("C_EncryptUpdate", h, &Session::encrypt, data, len, out, outLen);
}

CK_RV C_EncryptFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
    // The final call brings no data, so after a length query the kept result, made for empty call
    // input, answers the call with the buffer.
    return finishOperation("C_EncryptFinal", h, &Session::encrypt, nullptr, 0, false, out, outLen,
                           doEncrypt);
}

CK_RV C_DecryptInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE key) {
    return initOperation("C_DecryptInit", h, mech, key, &Session::decrypt, Use::Decrypt);
}

CK_RV C_Decrypt(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR out,
                CK_ULONG_PTR outLen) {
    return finishOperation("C_Decrypt", h, &Session::decrypt, data, len, true, out, outLen,
                           doDecrypt);
}

CK_RV C_DecryptUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR out,
                      CK_ULONG_PTR outLen) {
    return cipherUpdate("C_DecryptUpdate", h, &Session::decrypt, data, len, out, outLen);
}

CK_RV C_DecryptFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
    return finishOperation("C_DecryptFinal", h, &Session::decrypt, nullptr, 0, false, out, outLen,
                           doDecrypt);
}

CK_RV C_DigestInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech) {
    Module& m = Module::instance();
    return m.call("C_DigestInit", [&] {
        Session& s = m.session(h);
        require(!s.digest.active, CKR_OPERATION_ACTIVE);
        Mechanism mm = Mechanism::fromCk(mech);
        digest_family::checkMechanism(mm);
        // A digest uses no key, so it starts with handle 0 and no attributes; checkMechanism alone
        // has vetted the mechanism.
        s.digest.start(std::move(mm), 0, Attributes());
        return CKR_OK;
    });
}

CK_RV C_Digest(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR out,
               CK_ULONG_PTR outLen) {
    return finishOperation("C_Digest", h, &Session::digest, data, len, true, out, outLen, doDigest);
}

CK_RV C_DigestUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len) {
    return updateOperation("C_DigestUpdate", h, &Session::digest, data, len);
}

CK_RV C_DigestKey(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE key) {
    Module& m = Module::instance();
    return m.call("C_DigestKey", [&] {
        Session& s = m.session(h);
        require(s.digest.active, CKR_OPERATION_NOT_INITIALIZED);
        const Attributes* attrs = nullptr;
        try {  // a key that cannot be digested ends the digest, as any failed update does
            attrs = &m.openObject(s, key, CKR_KEY_HANDLE_INVALID);
            // Only a secret key holding CKA_VALUE can be digested; any other object, or an unknown
            // handle, fails and ends the digest.
            require(attrs->getUlongOr(CKA_CLASS, 0) == CKO_SECRET_KEY && attrs->has(CKA_VALUE),
                    CKR_KEY_INDIGESTIBLE);
        } catch (...) {
            s.digest.reset();
            throw;
        }
        const Bytes& v = attrs->get(CKA_VALUE);
        // The key's raw value joins the digest input as C_DigestUpdate data would, and any later
        // failure there also ends the digest.
        takeUpdate(s.digest, v.data(), v.size(), true);
        return CKR_OK;
    });
}

CK_RV C_DigestFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
    return finishOperation("C_DigestFinal", h, &Session::digest, nullptr, 0, false, out, outLen,
                           doDigest);
}

CK_RV C_SignInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE key) {
    return initOperation("C_SignInit", h, mech, key, &Session::sign, Use::Sign);
}

CK_RV C_Sign(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR sig,
             CK_ULONG_PTR sigLen) {
    return finishOperation("C_Sign", h, &Session::sign, data, len, true, sig, sigLen, doSign);
}

CK_RV C_SignUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len) {
    return updateOperation("C_SignUpdate", h, &Session::sign, data, len);
}

CK_RV C_SignFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR sig, CK_ULONG_PTR sigLen) {
    return finishOperation("C_SignFinal", h, &Session::sign, nullptr, 0, false, sig, sigLen,
                           doSign);
}

CK_RV C_SignRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
    // Recover operations and the dual-function updates are refused, each still going through
    // Module::call like every other entry point.
    return Module::instance().call("C_SignRecoverInit", [] { return CKR_FUNCTION_NOT_SUPPORTED; });
}

CK_RV C_SignRecover(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return Module::instance().call("C_SignRecover", [] { return CKR_FUNCTION_NOT_SUPPORTED; });
}

CK_RV C_VerifyInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE key) {
    return initOperation("C_VerifyInit", h, mech, key, &Session::verify, Use::Verify);
}

CK_RV C_Verify(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR sig,
               CK_ULONG sigLen) {
    return finishVerify("C_Verify", h, data, len, true, sig, sigLen);
}

CK_RV C_VerifyUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len) {
    return updateOperation("C_VerifyUpdate", h, &Session::verify, data, len);
}

CK_RV C_VerifyFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR sig, CK_ULONG sigLen) {
    return finishVerify("C_VerifyFinal", h, nullptr, 0, false, sig, sigLen);
}

CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
    return Module::instance().call("C_VerifyRecoverInit",
                                   [] { return CKR_FUNCTION_NOT_SUPPORTED; });
}

CK_RV C_VerifyRecover(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return Module::instance().call("C_VerifyRecover", [] { return CKR_FUNCTION_NOT_SUPPORTED; });
}

CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return Module::instance().call("C_DigestEncryptUpdate",
                                   [] { return CKR_FUNCTION_NOT_SUPPORTED; });
}

CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return Module::instance().call("C_DecryptDigestUpdate",
                                   [] { return CKR_FUNCTION_NOT_SUPPORTED; });
}

CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return Module::instance().call("C_SignEncryptUpdate",
                                   [] { return CKR_FUNCTION_NOT_SUPPORTED; });
}

CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return Module::instance().call("C_DecryptVerifyUpdate",
                                   [] { return CKR_FUNCTION_NOT_SUPPORTED; });
}

}  // extern "C"
