// Token digester and its export.
#include "hard/token_digester.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <new>

#include "crypto/digests.h"
#include "p11/gost_dealer.h"
#include "soft/soft_digester.h"
#include "tv/c_boundary_guard.h"
#include "tv_engine.h"
#include "util/cow_buffer.h"
#include "util/errors.h"
#include "util/lock.h"

namespace tveng {
namespace {

// Room for one token's answer in tokenFinal. A requested digest size above 64 is refused with an
// internal error before any token is asked.
constexpr size_t kTokenDigestRoom = 64;

// State behind a token digester. input collects every update until final. dealers is an
// OPENSSL_malloc array with capacity slots, of which the first count hold one GOST dealer per
// added session. nid is the digest each dealer is asked for.
struct TokenDigesterInst {
    CowObj input{nullptr, nullptr};
    GostDealerObj* dealers = nullptr;
    uint32_t capacity = 0;
    uint32_t count = 0;
    int nid = 0;
};

// Filled once by tokenDigesterTable through lazyTable and shared by every token digester.
LazyTable<DigesterOps> g_table;
const DigesterOps* tokenDigesterTable();

TokenDigesterInst* instOf(const DigesterObj* d) {
    return d == nullptr ? nullptr : static_cast<TokenDigesterInst*>(d->inst);
}

// Frees, in order, the count dealers, the dealer array, the input buffer (when one was made) and
// finally the struct.
void freeInst(TokenDigesterInst* inst) {
    for (uint32_t i = 0; i < inst->count; ++i) {
        inst->dealers[i].ops->free(&inst->dealers[i]);
    }
    OPENSSL_free(inst->dealers);
    if (inst->input.inst != nullptr) {
        inst->input.ops->free(&inst->input);
    }
    delete inst;
}

void tokenFree(DigesterObj* d) {
    TokenDigesterInst* inst = instOf(d);
    if (inst != nullptr) {
        freeInst(inst);
        // Clearing inst makes a second free of the same digester do nothing.
        d->inst = nullptr;
    }
}

// Appends a dealer, growing the array (1, then doubling); the dealer is freed on failure.
int appendDealer(TokenDigesterInst* inst, GostDealerObj dealer) {
    // Growth runs 0 to 1, then 1 to 2, 2 to 4 and so on. If doubling wraps a uint32_t (2^31 * 2
    // gives 0), the new capacity is not larger, and the code reports a malloc failure without
    // calling realloc. A failed realloc leaves the old array and count as they were.
    if (inst->count == inst->capacity) {
        const uint32_t capacity = inst->capacity == 0 ? 1 : inst->capacity * 2;
        auto* grown = static_cast<GostDealerObj*>(
            capacity > inst->capacity
                ? OPENSSL_realloc(inst->dealers, sizeof(GostDealerObj) * capacity)
                : nullptr);
        if (grown == nullptr) {
            dealer.ops->free(&dealer);
            TVENG_ERR(ERR_R_MALLOC_FAILURE);
            return 0;
        }
        inst->dealers = grown;
        inst->capacity = capacity;
    }
    // The dealer now belongs to the array and is freed with the digester.
    inst->dealers[inst->count++] = dealer;
    return 1;
}

int tokenAddSession(DigesterObj* d, SessObj session) {
    TokenDigesterInst* inst = instOf(d);
    if (inst == nullptr) {
        TVENG_ERR(wrong_context);
        return 0;
    }
    GostDealerObj dealer = gostDealerNew(session);
    // A null dealer ends the call with 0. Dealers added earlier stay in place.
    if (dealer.inst == nullptr) {
        return 0;
    }
    return appendDealer(inst, dealer);
}

DigesterObj tokenClone(const DigesterObj* d) {
    const TokenDigesterInst* from = instOf(d);
    // tokenDigesterNew gives the copy an empty input, which is freed and replaced by a clone of
    // the source's input. Each dealer is then cloned and appended in the same order.
    DigesterObj copy = from != nullptr ? tokenDigesterNew(from->nid) : digesterNull();
    TokenDigesterInst* inst = instOf(&copy);
    if (inst == nullptr) {
        return copy;
    }
    inst->input.ops->free(&inst->input);
    inst->input = from->input.ops->clone(&from->input);
    bool ok = inst->input.inst != nullptr;
    for (uint32_t i = 0; ok && i < from->count; ++i) {
        GostDealerObj dealer = from->dealers[i].ops->clone(&from->dealers[i]);
        ok = dealer.inst != nullptr && appendDealer(inst, dealer) == 1;
    }
    // On any failure the partial copy, including dealers appended so far, is freed and the null
    // digester is returned.
    if (!ok) {
        tokenFree(&copy);
        return digesterNull();
    }
    return copy;
}

int tokenUpdate(DigesterObj* d, const uint8_t* data, size_t count) {
    TokenDigesterInst* inst = instOf(d);
    if (inst == nullptr) {
        TVENG_ERR(wrong_context);
        return 0;
    }
    // Update only buffers the data; no token sees it before final. A session added after some
    // updates therefore still hashes the whole input.
    return inst->input.ops->add(&inst->input, data, count);
}

// Every token hashes the whole input; the first answer is the digest, the others must equal it.
int tokenFinal(DigesterObj* d, uint8_t* out, size_t size) {
    TokenDigesterInst* inst = instOf(d);
    if (inst == nullptr || inst->count == 0) {
        TVENG_ERR(inst == nullptr ? wrong_context : session_not_set);
        return 0;
    }
    if (size > kTokenDigestRoom) {
        TVENG_ERR(ERR_R_INTERNAL_ERROR);
        return 0;
    }
    const uint8_t* data = inst->input.ops->data(&inst->input);
    const size_t length = inst->input.ops->size(&inst->input);
    // Example with two sessions and size 32: dealer 0's first 32 bytes go to out. Dealer 1's first
    // 32 bytes must then match them under CRYPTO_memcmp. On a mismatch or a failed dealer, out may
    // already hold dealer 0's bytes.
    for (uint32_t i = 0; i < inst->count; ++i) {
        uint8_t answer[kTokenDigestRoom] = {};
        // produced is both in and out: it starts as the room available and comes back as the
        // length the token wrote.
        size_t produced = sizeof answer;
        GostDealerObj& dealer = inst->dealers[i];
        if (dealer.ops->digest(&dealer, inst->nid, data, length, answer, &produced) != 1) {
            return 0;
        }
        if (produced < size) {
            TVENG_ERR(wrong_data_from_token);
            return 0;
        }
        if (i == 0) {
            std::memcpy(out, answer, size);
        } else if (CRYPTO_memcmp(out, answer, size) != 0) {
            TVENG_ERR(wrong_data_from_token);
            return 0;
        }
    }
    return 1;
}

const DigesterOps* tokenDigesterTable() {
    return lazyTable(g_table, [](DigesterOps& ops) {
        ops.free = tokenFree;
        ops.clone = tokenClone;
        ops.update = tokenUpdate;
        ops.final = tokenFinal;
        // add_session is stored untyped and cast back to AddSessionFn in addSession. Only this
        // table fills it.
        ops.add_session = reinterpret_cast<void*>(static_cast<AddSessionFn>(tokenAddSession));
    });
}

int addSession(EVP_MD_CTX* ctx, tv_eng_p11_session* session) {
    if (ctx == nullptr || session == nullptr) {
        TVENG_ERR(ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    // For engine hash digests, the context's md_data holds a DigesterObj.
    auto* d = static_cast<DigesterObj*>(EVP_MD_CTX_md_data(ctx));
    if (d == nullptr || !isEngineHashDigest(EVP_MD_CTX_get0_md(ctx))) {
        TVENG_ERR(wrong_context);
        return 0;
    }
    // What the software digester hashed so far is dropped: only later input goes to the tokens.
    if (digesterPresent(d) && d->ops == softDigesterTable()) {
        d->ops->free(d);
        *d = digesterNull();
    }
    // An existing token digester from an earlier call is kept, so each call adds one more session
    // to it.
    if (!digesterPresent(d)) {
        const DigesterObj made = tokenDigesterNew(EVP_MD_CTX_get_type(ctx));
        if (made.inst == nullptr) {
            return 0;
        }
        *d = made;
    }
    // A digester whose table has no add_session is refused as a wrong context.
    if (d->ops->add_session == nullptr) {
        TVENG_ERR(wrong_context);
        return 0;
    }
    return reinterpret_cast<AddSessionFn>(d->ops->add_session)(d, sessionFromHandle(session));
}

}  // namespace

// A failed table or a failed allocation is reported as a malloc failure. The new digester has
// count 0, so final fails with session_not_set until a session is added.
DigesterObj tokenDigesterNew(int digestNid) {
    const DigesterOps* ops = tokenDigesterTable();
    auto* inst = ops != nullptr ? new (std::nothrow) TokenDigesterInst{} : nullptr;
    if (inst == nullptr) {
        TVENG_ERR(ERR_R_MALLOC_FAILURE);
        return digesterNull();
    }
    inst->nid = digestNid;
    inst->input = cowBufferNew();
    if (inst->input.inst == nullptr) {
        delete inst;
        TVENG_ERR(ERR_R_MALLOC_FAILURE);
        return digesterNull();
    }
    return DigesterObj{ops, inst};
}

}  // namespace tveng

// C entry for addSession, run through guardCBoundary with 0 as its fallback result and
// raiseEngError as its error reporter.
extern "C" int tv_eng_md_add1_p11_session(EVP_MD_CTX* ctx, tv_eng_p11_session* session) {
    return tv::guardCBoundary(0, tveng::raiseEngError,
                              [&]() -> int { return tveng::addSession(ctx, session); });
}
