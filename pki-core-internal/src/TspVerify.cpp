// Checks of time-stamp replies and responses.
#include <openssl/err.h>
#include <openssl/pkcs7.h>
#include <openssl/x509_vfy.h>

#include <memory>

#include "Certificate.h"
#include "Exception.h"
#include "Tsp.h"
#include "VerificationStore.h"

namespace {

// OpenSSL's text of the latest error, for a diagnostic comment.
std::string latestErrorText() {
    char text[256] = {};
    // ERR_error_string_n cuts the text to the 256-byte buffer and always terminates it; peeking
    // leaves the error on the queue for the caller's ERR_pop_to_mark.
    ERR_error_string_n(ERR_peek_last_error(), text, sizeof text);
    return text;
}

// The error data text of the latest error (a TSA's status and failure information), if any.
std::string latestErrorData(unsigned long& error) {
    const char* data = nullptr;
    int flags = 0;
    // error receives the packed code, which the caller splits with ERR_GET_REASON; data without
    // the ERR_TXT_STRING flag is not text and gives an empty string.
    error = ERR_peek_last_error_data(&data, &flags);
    return data != nullptr && (flags & ERR_TXT_STRING) != 0 ? data : "";
}

// Re-checks the chain of the token's signer for time-stamp signing and raises the exception of
// its verification result; a chain that verifies gives CertificateVerificationException.
[[noreturn]] void raiseSignerChainError(TS_RESP* response, const Openssl::Stack<X509>& certificates,
                                        const std::function<openssl::X509StorePtr()>& makeStore) {
    PKCS7* token = TS_RESP_get_token(response);
    // The signer is sought among the token's certificates and the extra ones passed in; finding
    // none raises OpensslException.
    STACK_OF(X509)* signers =
        token != nullptr ? PKCS7_get0_signers(token, certificates.get(), 0) : nullptr;
    if (signers == nullptr || sk_X509_num(signers) < 1) {
        sk_X509_free(signers);
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    X509* signer = sk_X509_value(signers, 0);
    // Only the stack is freed here, not its certificates, so signer stays valid because the token
    // or certificates keep it.
    sk_X509_free(signers);

    // Borrows the certificates: the token and the caller keep them.
    const auto freeStack = [](STACK_OF(X509) * stack) { sk_X509_free(stack); };
    const std::unique_ptr<STACK_OF(X509), decltype(freeStack)> untrusted(sk_X509_new_null(),
                                                                         freeStack);
    if (!untrusted) {
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    // The token's embedded certificates come first, then the caller's extra ones; all of them
    // serve as untrusted intermediates.
    const STACK_OF(X509)* tokenCertificates =
        PKCS7_type_is_signed(token) ? token->d.sign->cert : nullptr;
    const STACK_OF(X509)* extra = certificates.get();
    for (const STACK_OF(X509) * list : {tokenCertificates, extra}) {
        for (int i = 0; list != nullptr && i < sk_X509_num(list); ++i) {
            if (sk_X509_push(untrusted.get(), sk_X509_value(list, i)) <= 0) {
                BOOST_THROW_EXCEPTION(OpensslException());
            }
        }
    }
    // A fresh store is needed because the store of the first verification was handed over to that
    // verification's context.
    const openssl::X509StorePtr store = makeStore();
    const openssl::X509StoreCtxPtr context(X509_STORE_CTX_new());
    if (!context || X509_STORE_CTX_init(context.get(), store.get(), signer, untrusted.get()) != 1 ||
        X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_TIMESTAMP_SIGN) != 1) {
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    // The return value is not used; the outcome is read from the context's error code, which
    // processX509Error turns into the exception.
    X509_verify_cert(context.get());
    const int result = X509_STORE_CTX_get_error(context.get());
    ERR_clear_error();
    processX509Error(result);
}

}  // namespace

// Checks only the reply's form: it must parse as a TS_RESP, have an acceptable status and carry a
// token. No signature or imprint is checked here.
void checkTsaReply(const std::vector<unsigned char>& body) {
    if (body.empty()) {
        BOOST_THROW_EXCEPTION(EmptyResponseBodyException());
    }
    // The mark lets ERR_pop_to_mark remove only the errors raised from here on, leaving older
    // entries on the queue.
    ERR_set_mark();
    const unsigned char* cursor = body.data();
    const openssl::TsRespPtr response(
        d2i_TS_RESP(nullptr, &cursor, static_cast<long>(body.size())));
    if (!response) {
        const std::string text = latestErrorText();
        ERR_pop_to_mark();
        BOOST_THROW_EXCEPTION(DeserializeResponseBodyErrorException() << tag_comment(text));
    }
    const openssl::TsVerifyCtxPtr context(TS_VERIFY_CTX_new());
    if (!context) {
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    // With flags 0, TS_RESP_verify_response checks only the reply's status, so a rejected or
    // waiting reply fails here and its status text goes into the comment.
    TS_VERIFY_CTX_set_flags(context.get(), 0);
    if (TS_RESP_verify_response(context.get(), response.get()) != 1 ||
        TS_RESP_get_token(response.get()) == nullptr) {
        unsigned long error = 0;
        const std::string status = latestErrorData(error);
        ERR_pop_to_mark();
        BOOST_THROW_EXCEPTION(TsTokenMissedException() << tag_comment(status));
    }
    ERR_pop_to_mark();
}

// Returns false for a reply that does not match the request or whose signature fails; other
// failures throw. TS_REQ_to_TS_VERIFY_CTX takes the imprint, nonce and policy from the request,
// and TS_VFY_SIGNATURE adds the signature and signer-chain check.
bool verifyTsResponseWithStore(TS_RESP* response, TS_REQ* request,
                               const Openssl::Stack<X509>& certificates,
                               const std::function<openssl::X509StorePtr()>& makeStore) {
    openssl::X509StorePtr store = makeStore();
    const openssl::TsVerifyCtxPtr context(TS_REQ_to_TS_VERIFY_CTX(request, nullptr));
    if (!context) {
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    TS_VERIFY_CTX_add_flags(context.get(), TS_VFY_SIGNATURE);
    // The context takes ownership of the store, which is why it is released from the handle.
    TS_VERIFY_CTX_set_store(context.get(), store.release());
    if (certificates.size() > 0) {
        // X509_chain_up_ref copies the stack and raises each certificate's count, so the context
        // holds its own references while certificates keeps its own.
        STACK_OF(X509)* untrusted = X509_chain_up_ref(certificates.get());
        if (untrusted == nullptr) {
            BOOST_THROW_EXCEPTION(OpensslException());
        }
        TS_VERIFY_CTX_set_certs(context.get(), untrusted);
    }

    ERR_set_mark();
    if (TS_RESP_verify_response(context.get(), response) == 1) {
        ERR_pop_to_mark();
        return true;
    }
    unsigned long error = 0;
    const std::string detail = latestErrorData(error);
    // The reason of the latest error picks the outcome: mismatches and bad signatures are a plain
    // false, while a chain failure, a missing token or a missing signer raises an exception.
    switch (ERR_GET_REASON(error)) {
        case TS_R_CERTIFICATE_VERIFY_ERROR:
            // raiseSignerChainError never returns, so no break follows it.
            raiseSignerChainError(response, certificates, makeStore);
        case TS_R_MESSAGE_IMPRINT_MISMATCH:
        case TS_R_NONCE_MISMATCH:
        case TS_R_SIGNATURE_FAILURE:
        case TS_R_TSA_NAME_MISMATCH:
            ERR_pop_to_mark();
            return false;
        case TS_R_NO_TIME_STAMP_TOKEN:
            ERR_pop_to_mark();
            BOOST_THROW_EXCEPTION(TsTokenMissedException() << tag_comment(detail));
        case PKCS7_R_SIGNER_CERTIFICATE_NOT_FOUND:
            ERR_pop_to_mark();
            BOOST_THROW_EXCEPTION(BadParamsException()
                                  << tag_comment("Signer's certificate not found"));
        default:
            // The default case throws without popping to the mark, and the exception carries the
            // packed code.
            BOOST_THROW_EXCEPTION(OpensslException(error));
    }
}

bool verifyTsResponseInternal(const Pkcs11DeviceBase* device, TS_RESP* response, TS_REQ* request,
                              const std::vector<std::string>& certificates,
                              const std::vector<std::string>& caCertificates,
                              const std::vector<std::string>& crls) {
    constexpr unsigned long kOtherEntity = 3;
    Openssl::Stack<X509> extra(X509_free);
    for (const std::string& text : certificates) {
        extra.push(Certificate(text, kOtherEntity).duplicateX509());
    }
    // The store is built by a callable so that raiseSignerChainError can build a second store with
    // the same content; it captures by reference and is valid only during this call.
    return verifyTsResponseWithStore(response, request, extra, [&] {
        return fillX509Store(device, caCertificates, crls, true);
    });
}
