// Engine method names in OpenSSL's name table, with a record of which engine entered which method
// under which name: a name type of its own in the same table, whose entries are
// "<name>\t<name type>\t<engine id>" and lead to the method. Each engine (tvengine.so and tvgost.so
// each carry a copy of this code) records its methods when it enters them and drops its records
// when it takes them back, so the records only ever lead to methods of engines still loaded.
#include "gost-common/engine_names.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

// A name type no OpenSSL table uses (its own types are small numbers, counted up from 0).
constexpr int kRecordType = 0x4754;

// Record keys are short: object names and an engine id. Nothing here allocates but the kept key
// text, so the engines' destroy callbacks, which OpenSSL calls without a guard, cannot throw.
struct Key {
    char text[256];
    size_t prefixLength;  // "<name>\t<type>\t"
};

// The record key of (name, type, engine); false when it does not fit.
bool makeKey(Key* key, const char* name, int nameType, const char* engineId) {
    const int prefix = std::snprintf(key->text, sizeof key->text, "%s\t%d\t", name, nameType);
    if (prefix <= 0 || static_cast<size_t>(prefix) >= sizeof key->text) {
        return false;
    }
    key->prefixLength = static_cast<size_t>(prefix);
    const int whole = std::snprintf(key->text + prefix, sizeof key->text - prefix, "%s", engineId);
    return whole >= 0 && static_cast<size_t>(whole) < sizeof key->text - prefix;
}

struct Search {
    const Key* key;
    bool anyEngine;  // a record of the name and type by any engine, else exactly the key's
    const OBJ_NAME* found;
};

void match(const OBJ_NAME* entry, void* arg) {
    auto* search = static_cast<Search*>(arg);
    const Key& key = *search->key;
    if (search->found == nullptr && entry->alias == 0 &&
        (search->anyEngine ? std::strncmp(entry->name, key.text, key.prefixLength) == 0
                           : std::strcmp(entry->name, key.text) == 0)) {
        search->found = entry;
    }
}

struct EngineSearch {
    const char* engineId;
    bool found;
};

// A record whose key ends in "\t<engine id>".
void matchEngine(const OBJ_NAME* entry, void* arg) {
    auto* search = static_cast<EngineSearch*>(arg);
    if (search->found || entry->alias != 0) {
        return;
    }
    const char* tab = std::strrchr(entry->name, '\t');
    search->found = tab != nullptr && std::strcmp(tab + 1, search->engineId) == 0;
}

const OBJ_NAME* findRecord(const Key& key, bool anyEngine) {
    Search search{&key, anyEngine, nullptr};
    OBJ_NAME_do_all(kRecordType, match, &search);
    return search.found;
}

// The table keeps a key's text as it was given and frees none of it, not even when OpenSSL cleans
// the table up at exit with an engine still loaded. So the texts live here, in this copy of the
// code, which stays mapped as long as the engine can use them (its release drops its records
// first).
constexpr size_t kRecordSlots = 256;
struct RecordSlot {
    std::atomic<bool> taken;
    char text[sizeof(Key::text)];
};
RecordSlot g_recordSlots[kRecordSlots];

// A slot holding the key's text, or null when every slot is taken.
const char* keepText(const Key& key) {
    for (RecordSlot& slot : g_recordSlots) {
        bool expected = false;
        if (slot.taken.compare_exchange_strong(expected, true)) {
            std::memcpy(slot.text, key.text, sizeof slot.text);
            return slot.text;
        }
    }
    return nullptr;
}

void releaseText(const char* text) {
    for (RecordSlot& slot : g_recordSlots) {
        if (slot.text == text) {
            slot.taken.store(false);
            return;
        }
    }
}

void dropRecord(const Key& key) {
    if (const OBJ_NAME* record = findRecord(key, false)) {
        const char* text = record->name;
        OBJ_NAME_remove(text, kRecordType);
        releaseText(text);
    }
}

// The short and the long name of the NID (one when they are the same); returns how many.
int namesOf(int nid, const char* names[2]) {
    int count = 0;
    const char* sn = OBJ_nid2sn(nid);
    const char* ln = OBJ_nid2ln(nid);
    if (sn != nullptr) {
        names[count++] = sn;
    }
    if (ln != nullptr && (sn == nullptr || std::strcmp(ln, sn) != 0)) {
        names[count++] = ln;
    }
    return count;
}

}  // namespace

int gost_engine_names_add(const char* engineId, int nameType, const void* method, int nid) {
    const int entered = nameType == OBJ_NAME_TYPE_CIPHER_METH
                            ? EVP_add_cipher(static_cast<const EVP_CIPHER*>(method))
                            : EVP_add_digest(static_cast<const EVP_MD*>(method));
    if (entered != 1) {
        return 0;
    }
    const char* names[2];
    const int count = namesOf(nid, names);
    for (int i = 0; i < count; ++i) {
        Key key;
        const char* text = nullptr;
        if (makeKey(&key, names[i], nameType, engineId)) {
            dropRecord(key);
            text = keepText(key);
        }
        if (text == nullptr ||
            OBJ_NAME_add(text, kRecordType, static_cast<const char*>(method)) != 1) {
            releaseText(text);
            gost_engine_names_remove(engineId, nameType, method, nid);
            return 0;
        }
    }
    return 1;
}

void gost_engine_names_remove(const char* engineId, int nameType, const void* method, int nid) {
    const char* names[2];
    const int count = namesOf(nid, names);
    for (int i = 0; i < count; ++i) {
        Key key;
        const bool keyed = makeKey(&key, names[i], nameType, engineId);
        if (keyed) {
            dropRecord(key);
        }
        if (OBJ_NAME_get(names[i], nameType) != static_cast<const char*>(method)) {
            continue;
        }
        const OBJ_NAME* other = keyed ? findRecord(key, true) : nullptr;
        if (other == nullptr || OBJ_NAME_add(names[i], nameType, other->data) != 1) {
            OBJ_NAME_remove(names[i], nameType);
        }
    }
}

bool gost_engine_names_held(const char* engineId) {
    if (OBJ_NAME_init() != 1) {
        return false;
    }
    EngineSearch search{engineId, false};
    OBJ_NAME_do_all(kRecordType, matchEngine, &search);
    return search.found;
}
