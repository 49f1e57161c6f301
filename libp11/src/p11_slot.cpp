// Slots, tokens and the one read-write session per slot.
#include <cstring>

#include "libp11-int.h"
#include "tv/pkcs11_answers.h"

namespace {

// Slot ids below this bound are the only ones PKCS11_wait_for_slot_event can record in its
// marked[] array; an event for id 16 or higher is drained but never appears in its result.
constexpr unsigned kEventSlotLimit = 16;

// initSlot's answer for a slot, or its token, gone since the slot list was read.
constexpr int kSlotGone = 1;

int initSlot(PKCS11_CTX* ctx, PKCS11_SLOT* slot, CK_SLOT_ID id);
// Declared ahead because initSlot calls it on each failure path, and it is defined after initSlot.
void releaseSlotRecord(PKCS11_CTX* ctx, PKCS11_SLOT* slot);

// The newest error says the slot or its token went away since the slot list was read (the
// standard return values are their own reasons).
bool newestSaysSlotGone() {
    // ERR_peek_last_error reads the newest entry without taking it off the queue, so initSlots can
    // still pop back to its mark or keep the errors.
    const unsigned long newest = ERR_peek_last_error();
    return ERR_GET_LIB(newest) == ERR_libp11_lib() &&
           tv::p11::slotGone(static_cast<CK_RV>(ERR_GET_REASON(newest)));
}

// Turns one bit of a flag word into the 0 or 1 stored in the single-byte fields of the slot and
// token records.
unsigned char flag(CK_FLAGS flags, CK_FLAGS bit) {
    return (flags & bit) != 0 ? 1 : 0;
}

// Entry 24: learn the profile list and select it.
int selectTlsProfile(PKCS11_SLOT* slot) {
    PKCS11_CTX* ctx = SLOT2CTX(slot);
    TV_FUNCTION_LIST_EXTENDED* ext = PRIVCTX(ctx)->extended;
    const CK_SLOT_ID id = PRIVSLOT(slot)->id;
    // A null buffer with count 0 makes the first call a count query. The second call fetches into
    // a buffer sized from that count.
    TV_PROFILE_LIST list{nullptr, 0};
    CK_RV rv = ext->C_EX_ProfileControl(id, TV_PROFILE_GET_LIST, &list);
    if (rv != CKR_OK) {
        P11err_rv(0, rv);
        return -1;
    }
    // With no profiles there is nothing to select, and that counts as success.
    if (list.ulCount == 0) {
        return 0;
    }
    using tv::p11::Kind;
    const CK_FUNCTION_LIST* method = PRIVCTX(ctx)->method;
    // checkAnnounced gives a nonzero return value when the announced count is past the bound for
    // profiles. The count is refused here, before it is used to size an allocation.
    if (const CK_RV most = tv::p11::checkAnnounced(Kind::Profiles, list.ulCount)) {
        P11err_answer(method, most,
                      tv::p11::pastMost("C_EX_ProfileControl", Kind::Profiles, list.ulCount));
        return -1;
    }
    size_t bytes = 0;
    // When entriesSize gives no size, pValues stays null and the call reports no memory instead of
    // allocating a wrapped size.
    if (tv::p11::entriesSize(list.ulCount, sizeof(CK_ULONG), &bytes)) {
        list.pValues = static_cast<CK_ULONG*>(pkcs11_malloc(bytes));
    }
    if (list.pValues == nullptr) {
        P11err(0, P11_R_NO_MEMORY);
        return -1;
    }
    // room keeps the number of entries allocated, because the second call overwrites list.ulCount
    // with whatever count the module answers.
    const CK_ULONG room = list.ulCount;
    rv = ext->C_EX_ProfileControl(id, TV_PROFILE_GET_LIST, &list);
    // CKR_BUFFER_TOO_SMALL here means the list grew between the query and the fetch. It is not
    // retried; it is reported after the buffer is freed.
    const bool grew = rv == CKR_BUFFER_TOO_SMALL;
    CK_RV answered = CKR_OK;
    if (rv == CKR_OK) {
        // An answer of CKR_OK with a count above room means only room entries were written.
        // checkAnswered turns that into a refusal.
        answered = tv::p11::checkAnswered(list.ulCount, room);
    }
    if (rv == CKR_OK && answered == CKR_OK) {
        rv = ext->C_EX_ProfileControl(id, TV_PROFILE_SELECT, list.pValues);
    }
    // The buffer is freed before any of the three error checks below, so every outcome after the
    // allocation passes through this one free. The checks run in a fixed order: a grown list
    // first, then a count past room, then the fetch's or the select's own return value.
    OPENSSL_free(list.pValues);
    if (grew) {
        P11err_answer(method, rv, tv::p11::grewSinceAsked("C_EX_ProfileControl"));
        return -1;
    }
    if (answered != CKR_OK) {
        P11err_answer(method, answered,
                      tv::p11::pastRoom("C_EX_ProfileControl", list.ulCount, room));
        return -1;
    }
    if (rv != CKR_OK) {
        P11err_rv(0, rv);
        return -1;
    }
    return 0;
}

int initSlot(PKCS11_CTX* ctx, PKCS11_SLOT* slot, CK_SLOT_ID id) {
    CK_SLOT_INFO info;
    const CK_RV rv = CRYPTOKI_call(ctx, C_GetSlotInfo(id, &info));
    // A slot that vanished since the list was read returns kSlotGone without raising an error of
    // its own, so initSlots can drop it silently.
    if (tv::p11::slotGone(rv)) {
        return kSlotGone;
    }
    if (rv != CKR_OK) {
        P11err_rv(0, rv);
        return -1;
    }
    auto* priv = static_cast<PKCS11_slot_private*>(pkcs11_malloc(sizeof(PKCS11_slot_private)));
    if (priv == nullptr) {
        P11err(0, P11_R_NO_MEMORY);
        return -1;
    }
    priv->parent = ctx;
    priv->id = id;
    // _private is attached before the strings are copied, so releaseSlotRecord can free the
    // private part through the record on the failure path below.
    slot->_private = priv;
    // 64 and 32 are the widths of CK_SLOT_INFO's blank-padded fields. pkcs11_strdup drops the
    // trailing blanks and keeps the rest.
    slot->description = pkcs11_strdup(reinterpret_cast<const char*>(info.slotDescription), 64);
    slot->manufacturer = pkcs11_strdup(reinterpret_cast<const char*>(info.manufacturerID), 32);
    slot->removable = flag(info.flags, CKF_REMOVABLE_DEVICE);
    // With token null, releaseSlotRecord neither closes sessions nor empties a token for this
    // record.
    slot->token = nullptr;
    if (slot->description == nullptr || slot->manufacturer == nullptr) {
        P11err(0, P11_R_NO_MEMORY);
        releaseSlotRecord(ctx, slot);
        return -1;
    }
    // An empty slot still becomes a kept record; it simply has no token.
    if ((info.flags & CKF_TOKEN_PRESENT) == 0) {
        return 0;
    }

    PKCS11_hw_feature_info features;
    // Zeroed so any feature the call does not fill reads as 0, for example tlsProfile.
    std::memset(&features, 0, sizeof features);
    // The token is first touched here: one pulled since the slot info was read is gone. A later
    // failure is the token's own.
    if (PKCS11_open_session(slot) != 0) {
        const bool gone = newestSaysSlotGone();
        releaseSlotRecord(ctx, slot);
        return gone ? kSlotGone : -1;
    }
    bool ok = PKCS11_get_hw_feature_info(slot, &features) == 0;
    // The session opened only to read the features is closed again even when the read failed. A
    // failed close fails the slot too.
    if (PRIVSLOT(slot)->haveSession && pkcs11_close_session(slot) != 0) {
        ok = false;
    }
    // The TLS profile is selected only when the token reports that feature.
    if (ok && features.tlsProfile != 0) {
        ok = selectTlsProfile(slot) == 0;
    }
    if (ok) {
        // PKCS11_check_token reads the token info and attaches slot->token, which the slot needs
        // before it can be kept.
        ok = PKCS11_check_token(ctx, slot) == 0;
    }
    if (!ok) {
        releaseSlotRecord(ctx, slot);
        return -1;
    }
    return 0;
}

// Frees what initSlot made for one record and zeroes it; closes the token's sessions when the
// token is still there.
void releaseSlotRecord(PKCS11_CTX* ctx, PKCS11_SLOT* slot) {
    PKCS11_slot_private* priv = PRIVSLOT(slot);
    if (priv != nullptr) {
        // Sessions are closed only when a fresh slot-info call still shows a token, so a pulled
        // token is not sent C_CloseAllSessions. The token's caches are destroyed either way.
        if (slot->token != nullptr) {
            CK_SLOT_INFO info;
            if (CRYPTOKI_call(ctx, C_GetSlotInfo(priv->id, &info)) == CKR_OK &&
                (info.flags & CKF_TOKEN_PRESENT) != 0) {
                CRYPTOKI_call(ctx, C_CloseAllSessions(priv->id));
            }
            pkcs11_destroy_token_caches(slot->token);
        }
        p11_session_free(priv->shared);
        OPENSSL_free(priv);
    }
    OPENSSL_free(slot->description);
    OPENSSL_free(slot->manufacturer);
    if (slot->token != nullptr) {
        pkcs11_empty_token(slot->token);
        OPENSSL_free(slot->token);
    }
    // Zeroing nulls every pointer in the record, so a later release of the same record frees
    // nothing twice.
    std::memset(slot, 0, sizeof *slot);
}

// Initialises records for ids in order, leaving out a slot that went away meanwhile; on a
// failure releases those done (last first). *kept: the records made.
int initSlots(PKCS11_CTX* ctx, const CK_SLOT_ID* ids, unsigned int count, PKCS11_SLOT** out,
              unsigned int* kept) {
    auto* slots =
        static_cast<PKCS11_SLOT*>(pkcs11_malloc((count == 0 ? 1 : count) * sizeof(PKCS11_SLOT)));
    if (slots == nullptr) {
        P11err(0, P11_R_NO_MEMORY);
        return -1;
    }
    unsigned int made = 0;
    for (unsigned int i = 0; i < count; ++i) {
        // Each slot gets its own error mark. A vanished slot's errors are popped so it leaves no
        // trace. For any other outcome ERR_clear_last_mark removes only the mark and keeps the
        // errors.
        ERR_set_mark();
        // Records are packed at slots[made], so a skipped slot leaves no gap. For example, ids
        // {1,2,3} with slot 2 gone give records for 1 and 3 in slots[0] and slots[1], with kept 2.
        const int result = initSlot(ctx, &slots[made], ids[i]);
        if (result == kSlotGone) {
            ERR_pop_to_mark();
            continue;
        }
        ERR_clear_last_mark();
        if (result == 0) {
            ++made;
            continue;
        }
        // On a failure the finished records are released newest first, and then the array itself.
        while (made-- > 0) {
            releaseSlotRecord(ctx, &slots[made]);
        }
        OPENSSL_free(slots);
        return -1;
    }
    *out = slots;
    *kept = made;
    return 0;
}

}  // namespace

void pkcs11_destroy_token_caches(PKCS11_TOKEN* token) {
    if (token == nullptr || token->_private == nullptr) {
        return;
    }
    pkcs11_destroy_keys(token);
    pkcs11_destroy_certs(token);
    pkcs11_destroy_data_objects(token);
}

void pkcs11_empty_token(PKCS11_TOKEN* token) {
    pkcs11_destroy_token_caches(token);
    OPENSSL_free(token->label);
    OPENSSL_free(token->manufacturer);
    OPENSSL_free(token->model);
    OPENSSL_free(token->serialNumber);
    OPENSSL_free(token->_private);
    std::memset(token, 0, sizeof *token);
}

int PKCS11_enum_slots(PKCS11_CTX* ctx, PKCS11_SLOT** slotsOut, unsigned int* countOut) {
    using tv::p11::Kind;
    const CK_FUNCTION_LIST* method = PRIVCTX(ctx)->method;
    CK_SLOT_ID* ids = nullptr;
    CK_ULONG count = 0;
    // A token put in between the count and the list makes the list grow; it is asked for again,
    // a few times only, so that a module that always says so cannot keep the caller.
    for (int attempt = 0;; ++attempt) {
        // This frees the list left by the previous attempt, which is also the list a
        // CKR_BUFFER_TOO_SMALL answer left behind.
        OPENSSL_free(ids);
        ids = nullptr;
        if (attempt == tv::p11::kListAttempts) {
            P11err_answer(method, CKR_DEVICE_ERROR, tv::p11::listKeptGrowing("C_GetSlotList"));
            return -1;
        }
        count = 0;
        // CK_FALSE asks for every slot, with or without a token.
        CK_RV rv = CRYPTOKI_call(ctx, C_GetSlotList(CK_FALSE, nullptr, &count));
        if (rv != CKR_OK) {
            P11err_rv(0, rv);
            return -1;
        }
        if (const CK_RV most = tv::p11::checkAnnounced(Kind::Slots, count)) {
            P11err_answer(method, most, tv::p11::pastMost("C_GetSlotList", Kind::Slots, count));
            return -1;
        }
        size_t bytes = 0;
        // An empty list still allocates room for one id, so ids is non-null whenever the fetch is
        // made.
        ids = tv::p11::entriesSize(count == 0 ? 1 : count, sizeof(CK_SLOT_ID), &bytes)
                  ? static_cast<CK_SLOT_ID*>(pkcs11_malloc(bytes))
                  : nullptr;
        if (ids == nullptr) {
            P11err(0, P11_R_NO_MEMORY);
            return -1;
        }
        const CK_ULONG room = count;
        rv = CRYPTOKI_call(ctx, C_GetSlotList(CK_FALSE, ids, &count));
        // A list that grew restarts from the count query. That restart uses up one of the
        // kListAttempts.
        if (rv == CKR_BUFFER_TOO_SMALL) {
            continue;
        }
        if (rv != CKR_OK) {
            OPENSSL_free(ids);
            P11err_rv(0, rv);
            return -1;
        }
        // Answered CKR_OK, a longer list was written only as far as it fit.
        if (const CK_RV answered = tv::p11::checkAnswered(count, room)) {
            OPENSSL_free(ids);
            P11err_answer(method, answered, tv::p11::pastRoom("C_GetSlotList", count, room));
            return -1;
        }
        break;
    }
    PKCS11_SLOT* slots = nullptr;
    unsigned int kept = 0;
    // count is at most room here, which checkAnnounced bounded, so the cast to unsigned int keeps
    // its value. ids is freed whether initSlots succeeded or not.
    const int result = initSlots(ctx, ids, static_cast<unsigned int>(count), &slots, &kept);
    OPENSSL_free(ids);
    if (result != 0) {
        return -1;
    }
    *slotsOut = slots;
    *countOut = kept;
    return 0;
}

int PKCS11_wait_for_slot_event(PKCS11_CTX* ctx, PKCS11_SLOT** slotsOut, unsigned int* countOut) {
    // One flag per slot id, so repeated events for a slot collapse into a single record.
    bool marked[kEventSlotLimit] = {};
    // Each event is of one slot: a module that keeps answering events past the most slots it may
    // have would keep the caller.
    for (CK_ULONG events = 0;; ++events) {
        CK_SLOT_ID id = 0;
        // With CKF_DONT_BLOCK the call answers CKR_NO_EVENT once nothing is pending, so the loop
        // drains the queued events without waiting.
        const CK_RV rv = CRYPTOKI_call(ctx, C_WaitForSlotEvent(CKF_DONT_BLOCK, &id, nullptr));
        if (rv == CKR_NO_EVENT) {
            break;
        }
        if (rv != CKR_OK) {
            P11err_rv(0, rv);
            return -1;
        }
        // events + 1 is checked against the slot bound, so a module that answers more events than
        // there can be slots is refused instead of looping forever.
        if (tv::p11::checkAnnounced(tv::p11::Kind::Slots, events + 1) != CKR_OK) {
            P11err_answer(PRIVCTX(ctx)->method, CKR_DEVICE_ERROR,
                          tv::p11::eventsWithoutEnd("C_WaitForSlotEvent"));
            return -1;
        }
        if (id < kEventSlotLimit) {
            marked[id] = true;
        }
    }
    CK_SLOT_ID ids[kEventSlotLimit];
    unsigned int count = 0;
    // Ids come out in ascending order, each once. For example, events for slots 3, 1 and 3 give
    // ids {1,3} and a count of 2.
    for (CK_SLOT_ID id = 0; id < kEventSlotLimit; ++id) {
        if (marked[id]) {
            ids[count++] = id;
        }
    }
    // With no events the call succeeds with a null array and a count of 0, and nothing is
    // allocated; PKCS11_release_all_slots accepts that null.
    if (count == 0) {
        *slotsOut = nullptr;
        *countOut = 0;
        return 0;
    }
    PKCS11_SLOT* slots = nullptr;
    unsigned int kept = 0;
    if (initSlots(ctx, ids, count, &slots, &kept) != 0) {
        return -1;
    }
    *slotsOut = slots;
    *countOut = kept;
    return 0;
}

int PKCS11_swap_slots(PKCS11_SLOT* a, PKCS11_SLOT* b) {
    PKCS11_SLOT held = *a;
    *a = *b;
    *b = held;
    // The token's private part points back to its slot record. After the contents are swapped,
    // each back pointer is reset to the record that now holds the token.
    if (a->token != nullptr && a->token->_private != nullptr) {
        PRIVTOKEN(a->token)->parent = a;
    }
    if (b->token != nullptr && b->token->_private != nullptr) {
        PRIVTOKEN(b->token)->parent = b;
    }
    return 0;
}

CK_SLOT_ID PKCS11_get_slotid_from_slot(PKCS11_SLOT* slot) {
    // Reads the id kept in the slot's private part, so the record must not have been released.
    return PRIVSLOT(slot)->id;
}

void PKCS11_release_slot(PKCS11_CTX* ctx, PKCS11_SLOT* slot) {
    if (slot != nullptr) {
        // Only the record is released and zeroed; the array that holds it stays with the caller.
        releaseSlotRecord(ctx, slot);
    }
}

void PKCS11_release_all_slots(PKCS11_CTX* ctx, PKCS11_SLOT* slots, unsigned int count) {
    if (slots == nullptr) {
        return;
    }
    // count must be the number of kept records that enum or wait handed out, since each one is
    // released in turn before the array is freed.
    for (unsigned int i = 0; i < count; ++i) {
        releaseSlotRecord(ctx, &slots[i]);
    }
    OPENSSL_free(slots);
}

int PKCS11_check_token(PKCS11_CTX* ctx, PKCS11_SLOT* slot) {
    PKCS11_TOKEN* token = slot->token;
    // An existing token is emptied and refilled in place, so its pointer stays the same for the
    // slot.
    if (token != nullptr) {
        pkcs11_empty_token(token);
    } else {
        token = static_cast<PKCS11_TOKEN*>(pkcs11_malloc(sizeof(PKCS11_TOKEN)));
        if (token == nullptr) {
            P11err(0, P11_R_NO_MEMORY);
            return -1;
        }
    }
    CK_TOKEN_INFO info;
    const CK_RV rv = CRYPTOKI_call(ctx, C_GetTokenInfo(PRIVSLOT(slot)->id, &info));
    if (rv != CKR_OK) {
        OPENSSL_free(token);
        slot->token = nullptr;
        // An absent or unrecognised token is not an error: the slot is left with no token and the
        // call returns 0.
        if (rv == CKR_TOKEN_NOT_PRESENT || rv == CKR_TOKEN_NOT_RECOGNIZED) {
            return 0;
        }
        P11err_rv(0, rv);
        return -1;
    }
    auto* priv = static_cast<PKCS11_token_private*>(pkcs11_malloc(sizeof(PKCS11_token_private)));
    if (priv == nullptr) {
        OPENSSL_free(token);
        slot->token = nullptr;
        P11err(0, P11_R_NO_MEMORY);
        return -1;
    }
    priv->parent = slot;
    priv->nkeys = -1;
    priv->ncerts = -1;
    priv->ndata = -1;
    token->_private = priv;
    // 32 and 16 are the widths of CK_TOKEN_INFO's blank-padded text fields. Trailing blanks are
    // stripped by pkcs11_strdup.
    token->label = pkcs11_strdup(reinterpret_cast<const char*>(info.label), 32);
    token->manufacturer = pkcs11_strdup(reinterpret_cast<const char*>(info.manufacturerID), 32);
    token->model = pkcs11_strdup(reinterpret_cast<const char*>(info.model), 16);
    token->serialNumber = pkcs11_strdup(reinterpret_cast<const char*>(info.serialNumber), 16);
    const CK_FLAGS f = info.flags;
    token->tokenInitialized = flag(f, CKF_TOKEN_INITIALIZED);
    token->loginRequired = flag(f, CKF_LOGIN_REQUIRED);
    token->protectedAuthenticationPath = flag(f, CKF_PROTECTED_AUTHENTICATION_PATH);
    token->userPinInitialized = flag(f, CKF_USER_PIN_INITIALIZED);
    token->writeProtected = flag(f, CKF_WRITE_PROTECTED);
    token->rng = flag(f, CKF_RNG);
    token->userPinCountLow = flag(f, CKF_USER_PIN_COUNT_LOW);
    token->userPinFinalTry = flag(f, CKF_USER_PIN_FINAL_TRY);
    token->userPinLocked = flag(f, CKF_USER_PIN_LOCKED);
    token->userPinToBeChanged = flag(f, CKF_USER_PIN_TO_BE_CHANGED);
    token->soPinCountLow = flag(f, CKF_SO_PIN_COUNT_LOW);
    token->soPinFinalTry = flag(f, CKF_SO_PIN_FINAL_TRY);
    token->soPinLocked = flag(f, CKF_SO_PIN_LOCKED);
    token->soPinToBeChanged = flag(f, CKF_SO_PIN_TO_BE_CHANGED);
    token->minPinLength = info.ulMinPinLen;
    token->maxPinLength = info.ulMaxPinLen;
    // The token is attached before the copies are checked. On a failed copy it is emptied, freed
    // and detached again, so the slot never keeps a half-filled token.
    slot->token = token;
    if (token->label == nullptr || token->manufacturer == nullptr || token->model == nullptr ||
        token->serialNumber == nullptr) {
        pkcs11_empty_token(token);
        OPENSSL_free(token);
        slot->token = nullptr;
        P11err(0, P11_R_NO_MEMORY);
        return -1;
    }
    return 0;
}
