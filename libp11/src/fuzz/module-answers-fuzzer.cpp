// Fuzzes the callers of a PKCS#11 module against the module's answers. A stand-in module holds a
// token with the plug-ins' and the host's objects; the input chooses, call by call, how it
// answers: soundly, with a failure code, or with another length or count (more than the buffer, a
// list that grew, fewer than written, none, one whose list would wrap the allocation, one past
// every bound), a list or search without end, other bytes, another handle, other flags, or
// mechanism key sizes and flags of its choice (ranges as wide as a CK_ULONG holds, or the wrong
// way round); its first byte may leave an entry of the module's lists empty. The token access
// library, both engines and the host's wrapper then run every call whose answer carries a length
// or a count (module-answers-calls.h). Three oracles: no operation succeeds over an answer no
// sound caller takes (a count or length past the room given or past its bound, an output of
// another size than the mechanism fixes, a list or search without end, an output call answered
// with a failure code), and each program's one check of the lists
// refuses exactly the lists that lack an entry it calls; when every answer was sound each call
// comes out exactly as the token holds it (labels, ids, values, signatures, digests, derived
// keys); whatever the answers, nothing is read or written past a buffer (ASan) or allocated for a
// length the module announced past its bound (the fuzzer's malloc limit).
#include <openssl/err.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "gost-fuzz-setup.h"
#include "module-answers-calls.h"
#include "tv/pkcs11_answers.h"
#include "tv_engine.h"

namespace {

using Answer = StandInModule::Answer;

// The input as a stream of choices; an exhausted input answers soundly from then on.
class Choices {
public:
    Choices(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    uint8_t byte() { return m_next < m_size ? m_data[m_next++] : 0; }
    CK_ULONG word() { return static_cast<CK_ULONG>(byte()) << 8 | byte(); }
    // The kind of answer for one call: -1 for the sound one (most byte values, so short inputs
    // reach far), else 0..7.
    int kind() {
        const uint8_t choice = byte();
        return choice < 0xC0 ? -1 : choice & 7;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_next = 0;
};

const CK_RV kFailures[] = {
    CKR_GENERAL_ERROR,       CKR_ATTRIBUTE_TYPE_INVALID, CKR_BUFFER_TOO_SMALL,
    CKR_ATTRIBUTE_SENSITIVE, CKR_DEVICE_REMOVED,         CKR_SESSION_HANDLE_INVALID,
    CKR_TOKEN_NOT_PRESENT,   CKR_OBJECT_HANDLE_INVALID,  CKR_CRYPTOKI_NOT_INITIALIZED,
    CKR_OPERATION_ACTIVE,    CKR_MECHANISM_INVALID,      CKR_USER_NOT_LOGGED_IN};

// Every entry some caller calls, of either list: the first byte of an input may leave one empty.
struct ListEntry {
    tv::p11::Entry entry;
    bool vendor;
};
const std::vector<ListEntry>& listEntries() {
    static const std::vector<ListEntry> entries = [] {
        std::vector<ListEntry> all;
        const auto add = [&all](const tv::p11::Entries& set, bool vendor) {
            for (const tv::p11::Entry& entry : set) {
                if (std::none_of(all.begin(), all.end(), [&](const ListEntry& known) {
                        return known.vendor == vendor && known.entry.offset == entry.offset;
                    })) {
                    all.push_back({entry, vendor});
                }
            }
        };
        add(tv::p11::tokenLibraryEntries(), false);
        add(tv::p11::engineModuleEntries(), false);
        add(tv::p11::engineSessionEntries(), false);
        add(tv::p11::hostEntries(), false);
        add(tv::p11::tokenLibraryVendorEntries(), true);
        add(tv::p11::hostVendorEntries(), true);
        return all;
    }();
    return entries;
}

// The calls that start, feed or answer an operation whose output the caller hands on (a
// signature, a digest, a decryption, a derived or unwrapped key, random bytes).
bool makesOutput(const char* function) {
    static const char* const kOutputs[] = {
        "EncryptInit", "Encrypt",      "DecryptInit",   "Decrypt",  "DigestInit",
        "Digest",      "DigestUpdate", "DigestFinal",   "SignInit", "Sign",
        "UnwrapKey",   "DeriveKey",    "GenerateRandom"};
    return std::any_of(std::begin(kOutputs), std::end(kOutputs), [function](const char* output) {
        return std::strcmp(function, output) == 0;
    });
}

// Whether the mechanism alone fixes the size of an output, so that any caller knows it: a GOST
// signature, a digest, GOST 28147-89 encryption (the input's). An RSA or ECDSA output's size
// comes from the key's attributes, which an answer may have changed.
bool fixedByMechanism(Answer where, CK_ULONG mechanism) {
    switch (where) {
        case Answer::Signature:
            return mechanism == CKM_GOSTR3410 || mechanism == CKM_TV_GOSTR3410_512;
        case Answer::Digest:
            return true;
        case Answer::Encrypted:
        case Answer::Decrypted:
            return mechanism == CKM_GOST28147;
        default:
            return false;
    }
}

// The bound of what a query of `where` announces, none (0) for an attribute's: its callers may
// take a refused value as no value.
CK_ULONG mostAsked(Answer where) {
    using tv::p11::Kind;
    switch (where) {
        case Answer::SlotList:
            return tv::p11::mostOf(Kind::Slots);
        case Answer::MechanismList:
            return tv::p11::mostOf(Kind::Mechanisms);
        case Answer::ProfileList:
            return tv::p11::mostOf(Kind::Profiles);
        case Answer::Journal:
            return tv::p11::mostOf(Kind::Journal);
        case Answer::AttributeValue:
        case Answer::FoundObjects:
            return 0;
        default:
            return tv::p11::mostOf(Kind::Output);
    }
}

class FuzzedModule : public StandInModule {
public:
    // The first choice may leave an entry of the lists empty.
    FuzzedModule(const uint8_t* data, size_t size) : m_in(data, size) {
        if (m_in.kind() >= 0) {
            const std::vector<ListEntry>& entries = listEntries();
            const ListEntry& emptied = entries[m_in.byte() % entries.size()];
            emptyEntry(emptied.entry, emptied.vendor);
            lie(CKR_OK);
        }
    }

    bool changed() const { return m_changed; }

    CK_RV enter(const char* function) override {
        if (m_in.kind() != 0) {
            return CKR_OK;
        }
        const CK_RV rv = failure();
        if (makesOutput(function)) {
            refusedOutput(rv);
        }
        return lie(rv);
    }

    // Sizes and flags of the input's choice: a range as wide as a CK_ULONG holds, one the
    // wrong way round, a single size, with any flags.
    CK_RV getMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type,
                           CK_MECHANISM_INFO_PTR info) override {
        const CK_RV rv = StandInModule::getMechanismInfo(slot, type, info);
        if (rv != CKR_OK || m_in.kind() != 0) {
            return rv;
        }
        info->ulMinKeySize = keySize();
        info->ulMaxKeySize = keySize();
        info->flags = m_in.word() << 16 | m_in.word();
        return lie(rv);
    }

    CK_RV answer(Answer where, CK_ULONG what, CK_ULONG room, CK_ULONG& length, CK_RV rv) override {
        const CK_ULONG sound = length;
        const CK_RV answered = lengthAnswer(where, room, length, rv);
        if (answered == CKR_OK) {
            judge(where, what, room, sound, length);
        }
        return answered;
    }

    CK_RV getSlotList(CK_BBOOL present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) override {
        if (m_endlessSlots && list != nullptr) {
            return growing(*count);
        }
        return StandInModule::getSlotList(present, list, count);
    }

    CK_RV getSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) override {
        const int kind = m_in.kind();
        const CK_RV rv = StandInModule::getSlotInfo(kind == 0 ? 0 : slot, info);
        if (kind == 0) {
            info->flags = m_in.byte();
            return lie(rv);
        }
        return rv;
    }

    CK_RV getTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) override {
        const int kind = m_in.kind();
        const CK_RV rv = StandInModule::getTokenInfo(slot, info);
        switch (kind) {
            case 0:  // another maker's token: no GOST keys of ours
                std::copy_n("Other maker", 11, info->manufacturerID);
                return lie(rv);
            case 1:
                info->flags = m_in.word();
                return lie(rv);
            default:
                return rv;
        }
    }

    CK_RV findObjectsInit(CK_ATTRIBUTE_PTR search, CK_ULONG count) override {
        m_endlessSearch = false;
        m_endlessFound = 0;
        return StandInModule::findObjectsInit(search, count);
    }

    CK_RV findObjects(CK_OBJECT_HANDLE_PTR objects, CK_ULONG most, CK_ULONG_PTR found) override {
        const int kind = m_endlessSearch ? 7 : m_in.kind();
        if (kind == 7 && most > 0) {
            // A search without end, of a handle that names no object (a caller that took each
            // would take as many as it is answered). Past as many as the token holds, no caller
            // may take them.
            m_endlessSearch = true;
            objects[0] = m_objects.size() + 1;
            *found = 1;
            if (++m_endlessFound > m_objects.size()) {
                markUnsound("a search without end");
            }
            return lie(CKR_OK);
        }
        if (kind == 0 && most > 0) {
            // A handle of the input's choice, maybe of no object or of another kind.
            objects[0] = m_in.byte() % (m_objects.size() + 2);
            *found = 1;
            return lie(CKR_OK);
        }
        return StandInModule::findObjects(objects, most, found);
    }

    CK_RV getAttributeValue(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attributes,
                            CK_ULONG count) override {
        if (m_in.kind() == 0 && object >= 1 && object <= m_objects.size() && count >= 1 &&
            !m_objects[object - 1].empty()) {
            // Other bytes, answered soundly from now on.
            Bytes& value = m_objects[object - 1][attributes[0].type];
            value.resize(m_in.byte());
            for (unsigned char& byte : value) {
                byte = m_in.byte();
            }
            m_changed = true;
        }
        return StandInModule::getAttributeValue(object, attributes, count);
    }

private:
    CK_RV lengthAnswer(Answer where, CK_ULONG room, CK_ULONG& length, CK_RV rv) {
        const bool list = where == Answer::SlotList || where == Answer::MechanismList ||
                          where == Answer::ProfileList || where == Answer::FoundObjects;
        int kind = m_in.kind();
        if (kind == 4 && (!list || where == Answer::FoundObjects)) {
            // Elsewhere such a length can only make the caller's allocation fail, which the
            // fuzzer's malloc limit would report as a crash.
            kind = 0;
        }
        switch (kind) {
            case 0:  // a length or count of the input's choice (a list of at most 255 entries,
                     // so each slot of a longer one does not make an input run for seconds)
                length = list ? m_in.byte() : m_in.word();
                return lie(CKR_OK);
            case 1:  // more than the room: only what fits was written
                length = room + 1 + m_in.byte() % 16;
                return lie(CKR_OK);
            case 2:  // fewer than written
                if (length != CK_UNAVAILABLE_INFORMATION) {
                    length -= std::min<CK_ULONG>(length, 1 + m_in.byte() % 8);
                }
                return lie(CKR_OK);
            case 3:  // no length at all
                length = CK_UNAVAILABLE_INFORMATION;
                return lie(CKR_OK);
            case 4:  // a list count whose 8-byte entries wrap the allocation
                length = (CK_ULONG{1} << 61) + m_in.byte();
                return lie(CKR_OK);
            case 5: {
                const CK_RV failed = failure();
                if (where == Answer::Signature || where == Answer::Decrypted ||
                    where == Answer::Encrypted || where == Answer::Digest) {
                    // What the token wrote is no output: the caller may not take it for one.
                    refusedOutput(failed);
                }
                return lie(failed);
            }
            case 6:  // past every bound: a caller that allocates it meets the malloc limit
                length = (CK_ULONG{1} << 32) + m_in.byte();
                return lie(CKR_OK);
            case 7:  // a slot list that grows at every call from now on
                if (where == Answer::SlotList && room > 0) {
                    m_endlessSlots = true;
                    return growing(length);
                }
                return rv;
            default:
                return rv;
        }
    }

    // A caller may take an empty list after it (a token left meanwhile); one that never stops
    // asking is a hang the fuzzer's timeout reports.
    CK_RV growing(CK_ULONG& count) {
        count += 1;
        return lie(CKR_BUFFER_TOO_SMALL);
    }

    // What a caller must not take from a length or count answered CKR_OK: one past the room it
    // gave, an output of another size than its mechanism fixes, and a query's answer past its
    // bound. An attribute's value is left out: a caller may take a value it cannot read as none
    // (a label, a certificate it skips).
    void judge(Answer where, CK_ULONG what, CK_ULONG room, CK_ULONG sound, CK_ULONG told) {
        if (where != Answer::AttributeValue && room > 0 && told > room) {
            markUnsound("a length or count past the room given");
        }
        if (fixedByMechanism(where, what) && room > 0 && told != sound) {
            markUnsound("an output of another size than its mechanism fixes");
        }
        const CK_ULONG most = mostAsked(where);
        if (room == 0 && most != 0 && told > most) {
            markUnsound("a length or count past its bound");
        }
    }

    // A key size as a module may answer it: small, near the largest CK_ULONG, or far apart.
    CK_ULONG keySize() {
        const uint8_t how = m_in.byte();
        switch (how & 3) {
            case 0:
                return m_in.word();
            case 1:
                return ~CK_ULONG{0} - m_in.byte();
            default:
                return m_in.word() << (how >> 2);
        }
    }

    // An output call answered with a failure: no operation may succeed over it. The one failure
    // that leaves the operation going is a short buffer, which the caller may ask again with
    // more room.
    void refusedOutput(CK_RV rv) {
        if (rv != CKR_BUFFER_TOO_SMALL) {
            markUnsound("a success built from a failure code");
        }
    }

    CK_RV failure() { return kFailures[m_in.byte() % (sizeof kFailures / sizeof kFailures[0])]; }
    CK_RV lie(CK_RV rv) {
        m_changed = true;
        return rv;
    }

    Choices m_in;
    bool m_changed = false;
    bool m_endlessSlots = false;
    bool m_endlessSearch = false;
    size_t m_endlessFound = 0;
};

}  // namespace

// GOST keys become OpenSSL keys of the tvgost engine's methods, as in the plug-ins; tvengine is
// loaded beside it (not as a default) for its session objects and dealers.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    startTvgost();
    if (tv_eng_load_engine() != 1 || ENGINE_init(tv_eng_get0_engine()) != 1) {
        std::abort();
    }
    std::atexit([] { ENGINE_finish(tv_eng_get0_engine()); });
    prepareModuleCalls();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedModule module(data, size);
    module.addSampleObjects();
    bool whole = callsTokenLibrary(module);
    whole = callsTvgost(module) && whole;
    whole = callsTvengine(module) && whole;
    whole = callsHostWrapper(module) && whole;
    whole = callsTvengineDevices(module) && whole;
    whole = callsTvengineKeySearch(module) && whole;
    whole = callsHostTlsProfile(module) && whole;
    ERR_clear_error();
    if (!module.changed() && !whole) {
        std::abort();  // a sound module's token did not come out as it holds it
    }
    return 0;
}
