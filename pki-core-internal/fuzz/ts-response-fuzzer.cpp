// Fuzzes time-stamp responses from outside: the reply check, and the verification against a
// request of this program with a nonce and a policy (a store with no anchors, no extra
// certificates), so every status, token and signer path of the response reader is reached.
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/ts.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Exception.h"
#include "Tsp.h"

namespace {

openssl::TsReqPtr g_request;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_request = createTsRequestInternal("fuzz", DATA_FORMAT_PLAIN, NID_sha256,
                                        std::string("1.2.3.4.1"), {}, {{"cert", true}});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<unsigned char> body(data, data + size);
    try {
        checkTsaReply(body);
    } catch (const Exception&) {
    }
    const unsigned char* cursor = body.data();
    const openssl::TsRespPtr response(d2i_TS_RESP(nullptr, &cursor, static_cast<long>(size)));
    if (response) {
        const Openssl::Stack<X509> none(X509_free);
        try {
            verifyTsResponseWithStore(response.get(), g_request.get(), none,
                                      [] { return openssl::X509StorePtr(X509_STORE_new()); });
        } catch (const Exception&) {
        }
    }
    ERR_clear_error();
    return 0;
}
