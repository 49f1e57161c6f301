// The token access library over the fuzzed module, as the PKI core calls it: slots and the
// hardware features, the profile selection, mechanisms, extended information, journal and random
// bytes; keys (labels and ids compared), their public keys and values, certificates and binary
// files; VKO, token digests, GOST and RSA signatures, RSA decryption through the RSA method, and
// GOST 28147-89 keys found, encrypting and decrypting.
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "libp11-int.h"
#include "module-answers-calls.h"

namespace {

using fuzzcalls::Bytes;
using fuzzcalls::checkedLists;
using fuzzcalls::filled;
using fuzzcalls::succeeds;

// Builds a std::string of exactly length bytes, zeros included, so ids and file values are
// compared byte for byte instead of stopping at the first zero.
std::string text(const unsigned char* bytes, size_t length) {
    return std::string(reinterpret_cast<const char*>(bytes), length);
}

// Every key entry (private ones first) as (private, label, id), against the token's.
bool keysAsOnToken(PKCS11_TOKEN* token) {
    using Entry = std::tuple<int, std::string, std::string>;
    // Reads the library's own cached key list through the private token structure, so the check
    // covers what enumeration stored, not only what it handed back.
    const PKCS11_token_private* tpriv = PRIVTOKEN(token);
    std::vector<Entry> entries;
    for (int i = 0; i < tpriv->nkeys; ++i) {
        const PKCS11_KEY& key = tpriv->keys[i];
        // A key with no label is recorded as "(none)", which matches no expected entry, so a lost
        // label fails the comparison instead of dereferencing null.
        entries.emplace_back(key.isPrivate, key.label != nullptr ? key.label : "(none)",
                             text(key.id, key.id_len));
    }
    // Sorting makes the comparison independent of the order the token listed its objects in; the
    // expected vector is written in that sorted order.
    std::sort(entries.begin(), entries.end());
    const std::vector<Entry> expected = {
        {0, "gost key", "key-1"},
        {0, "rsa key", "rsa-1"},
        {1, "gost key", "key-1"},
        {1, "rsa key", "rsa-1"},
    };
    // Besides the four entries matching, the library's own count of private keys must be exactly
    // 2.
    return tpriv->nprkeys == 2 && entries == expected;
}

// Returns the first of count keys whose private kind matches, or null when none does or count is
// 0; callers treat null as a token not read whole.
PKCS11_KEY* keyOf(PKCS11_KEY* keys, unsigned int count, pkcs11_key_kind kind) {
    for (unsigned int i = 0; i < count; ++i) {
        if (PRIVKEY(&keys[i])->kind == kind) {
            return &keys[i];
        }
    }
    return nullptr;
}

bool readsKeys(StandInModule& module, PKCS11_TOKEN* token) {
    PKCS11_KEY* keys = nullptr;
    unsigned int count = 0;
    // When enumeration fails there is nothing to check, so the token counts as not read whole.
    if (!succeeds(module, "PKCS11_enum_keys",
                  [&] { return PKCS11_enum_keys(token, &keys, &count) == 0; })) {
        return false;
    }
    // Enumeration must report 2 keys while the cached list holds the four entries, two of them
    // private.
    bool whole = count == 2 && keysAsOnToken(token);
    // whole is ANDed last, so every key's public key and label are still fetched, and still meet
    // the fuzzed answers, after an earlier mismatch.
    for (unsigned int i = 0; i < count; ++i) {
        whole = succeeds(module, "PKCS11_get_public_key",
                         [&] { return PKCS11_get_public_key(&keys[i]) != nullptr; }) &&
                whole;
        // The result is ignored: the call is made only so its queries reach the module's answers.
        PKCS11_get_key_size(&keys[i]);  // RSA only: 0 for a 2012-512 key
        // length goes in as the 16-byte room and comes back as what was written; the label read
        // must equal the key's cached label exactly.
        char label[16] = {};
        size_t length = sizeof label;
        whole =
            succeeds(module, "PKCS11_get_key_attr_value",
                     [&] {
                         return PKCS11_get_key_attr_value(&keys[i], CKA_LABEL, label, &length) == 0;
                     }) &&
            keys[i].label != nullptr && std::string(label, length) == keys[i].label && whole;
    }
    PKCS11_KEY* gost = keyOf(keys, count, PKCS11_KIND_GOST2012_512);
    unsigned char value[128];
    const Bytes expected = module.valueOf(CKO_PUBLIC_KEY, "gost key", CKA_VALUE);
    return gost != nullptr &&
           succeeds(module, "PKCS11_get_public_key_value",
                    [&] { return PKCS11_get_public_key_value(gost, value, sizeof value) == 1; }) &&
           Bytes(value, value + sizeof value) == expected && whole;
}

bool readsCertificatesAndFiles(StandInModule& module, PKCS11_TOKEN* token) {
    PKCS11_CERT* certs = nullptr;
    unsigned int certCount = 0;
    // A sound token holds one certificate labelled "certificate" with id "key-1"; finding it again
    // by its own hash must return that same array entry.
    bool whole =
        succeeds(module, "PKCS11_enum_certs",
                 [&] { return PKCS11_enum_certs(token, &certs, &certCount) == 0; }) &&
        certCount == 1 && certs[0].x509 != nullptr && certs[0].label != nullptr &&
        std::string(certs[0].label) == "certificate" &&
        text(certs[0].id, certs[0].id_len) == "key-1" &&
        PKCS11_find_certificate_by_hash(token, certs[0].hash, certs[0].hash_len) == &certs[0];
    PKCS11_DATA_OBJECT* files = nullptr;
    unsigned int fileCount = 0;
    // Anything other than exactly one data object leaves no file to compare, so the function stops
    // there.
    if (!succeeds(module, "PKCS11_enum_data_objects",
                  [&] { return PKCS11_enum_data_objects(token, &files, &fileCount) == 0; }) ||
        fileCount != 1) {
        return false;
    }
    // The name is copied into a separate descriptor holding only the name; the read fills in its
    // value and value length.
    const std::string name(files[0].name, files[0].name_len);
    PKCS11_DATA_OBJECT file{const_cast<char*>(name.c_str()), static_cast<uint32_t>(name.size()),
                            nullptr, 0, 0};
    const bool read = succeeds(module, "PKCS11_read_data_object",
                               [&] { return PKCS11_read_data_object(token, &file) == 0; });
    whole = whole && read && name == "notes" && text(file.value, file.value_len) == "a binary file";
    // The value the read allocated is freed here whether or not the read or the comparisons
    // succeeded.
    OPENSSL_clear_free(file.value, file.value_len);
    return whole;
}

// VKO, digests and signatures, each compared with what the stand-in answers for its input.
bool runsOperations(StandInModule& module, PKCS11_TOKEN* token) {
    PKCS11_KEY* keys = nullptr;
    unsigned int count = 0;
    // Keys are enumerated again, so the operations run even when readsKeys stopped early; both a
    // GOST 2012-512 key and an RSA key are required.
    if (!succeeds(module, "PKCS11_enum_keys",
                  [&] { return PKCS11_enum_keys(token, &keys, &count) == 0; })) {
        return false;
    }
    PKCS11_KEY* gost = keyOf(keys, count, PKCS11_KIND_GOST2012_512);
    PKCS11_KEY* rsaKey = keyOf(keys, count, PKCS11_KIND_RSA);
    if (gost == nullptr || rsaKey == nullptr) {
        return false;
    }
    const Bytes peer = filled(128, 0x11);
    const Bytes ukm = filled(8, 0x22);
    Bytes agreed(32);
    size_t length = agreed.size();
    bool whole =
        succeeds(module, "PKCS11_VKO_compute_key",
                 [&] {
                     return PKCS11_VKO_compute_key(peer.data(), peer.size(), ukm.data(), ukm.size(),
                                                   agreed.data(), &length, gost, 4) == 0;
                 }) &&
        agreed ==
            StandInModule::outputOf(fuzzcalls::vkoBlock(peer, ukm), 32, CKM_TV_GOSTR3410_12_DERIVE);

    const Bytes data = filled(100, 0x33);
    for (const auto& [hashType, mechanism, size] :
         {std::tuple<int, CK_MECHANISM_TYPE, size_t>{4, CKM_TV_GOSTR3411_12_512, 64},
          {32, CKM_SHA256, 32}}) {
        Bytes digest(64);
        size_t digestLength = digest.size();
        whole = succeeds(module, "PKCS11_digest_final",
                         [&, type = hashType] {
                             // Init, update and final run as one operation under one name, so an
                             // unsound answer to any of them is reported as digest_final
                             // succeeding over it.
                             return PKCS11_digest_init(token, type, 1) == 0 &&
                                    PKCS11_digest_update(token, data.data(), data.size()) == 0 &&
                                    PKCS11_digest_final(token, digest.data(), &digestLength) == 0;
                         }) &&
                Bytes(digest.begin(), digest.begin() + static_cast<long>(digestLength)) ==
                    StandInModule::outputOf(data, size, mechanism) &&
                whole;
    }

    const Bytes hash = filled(64, 0x44);
    Bytes signature(128);
    length = signature.size();
    // The 128-byte signature buffer is compared whole, regardless of the length the call reports.
    whole = succeeds(module, "PKCS11_gost_sign",
                     [&] {
                         return PKCS11_gost_sign(hash.data(), hash.size(), signature.data(),
                                                 &length, gost, 4) == 0;
                     }) &&
            signature == StandInModule::outputOf(hash, 128, CKM_TV_GOSTR3410_512) && whole;

    // A SHA-256 DigestInfo is its 19-byte header and the digest.
    const Bytes sha256 = filled(32, 0x55);
    static const unsigned char digestInfoHeader[] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60,
                                                     0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                                     0x01, 0x05, 0x00, 0x04, 0x20};
    Bytes digestInfo(std::begin(digestInfoHeader), std::end(digestInfoHeader));
    digestInfo.resize(digestInfo.size() + sha256.size());
    std::copy(sha256.begin(), sha256.end(), digestInfo.end() - static_cast<long>(sha256.size()));
    Bytes rsaSignature(256);
    // rsaLength starts at 0 and must come back as 256, the full signature size.
    unsigned int rsaLength = 0;
    whole = succeeds(module, "PKCS11_rsa_sign",
                     [&] {
                         return PKCS11_rsa_sign(NID_sha256, sha256.data(), sha256.size(),
                                                rsaSignature.data(), &rsaLength, rsaKey) == 1;
                     }) &&
            rsaLength == 256 &&
            rsaSignature == StandInModule::outputOf(digestInfo, 256, CKM_RSA_PKCS) && whole;

    // The RSA object comes from the private key's EVP_PKEY; without one the decrypt and encrypt
    // checks are not run and whole fails.
    EVP_PKEY* pkey = PKCS11_get_private_key(rsaKey);
    RSA* rsa = pkey != nullptr ? const_cast<RSA*>(EVP_PKEY_get0_RSA(pkey)) : nullptr;
    const Bytes block = filled(256, 0x66);
    Bytes plain(256);
    const Bytes toSign = filled(36, 0x77);
    Bytes signed36(256);
    int decrypted = -1;
    whole = rsa != nullptr &&
            succeeds(module, "RSA_private_decrypt",
                     [&] {
                         decrypted = RSA_private_decrypt(256, block.data(), plain.data(), rsa,
                                                         RSA_PKCS1_PADDING);
                         return decrypted >= 0;
                     }) &&
            decrypted == 32 &&
            Bytes(plain.begin(), plain.begin() + 32) ==
                StandInModule::outputOf(block, 32, CKM_RSA_PKCS) &&
            succeeds(module, "RSA_private_encrypt",
                     [&] {
                         return RSA_private_encrypt(36, toSign.data(), signed36.data(), rsa,
                                                    RSA_PKCS1_PADDING) == 256;
                     }) &&
            signed36 == StandInModule::outputOf(toSign, 256, CKM_RSA_PKCS) && whole;

    CK_OBJECT_HANDLE secrets[2] = {};
    CK_ULONG found = 0;
    const Bytes iv = filled(8, 0x88);
    const Bytes clear = filled(40, 0x99);
    Bytes sealed(64);
    Bytes opened(64);
    size_t sealedLength = sealed.size();
    size_t openedLength = opened.size();
    // The expected ciphertext is the clear text with every byte XORed with 0x5A; both comparisons
    // use the lengths the calls answered.
    Bytes masked = clear;
    for (unsigned char& byte : masked) {
        byte ^= 0x5A;
    }
    // Room is given for two handles but exactly one must be found; decryption takes sealedLength
    // as answered, so a wrong encrypt length carries into the decrypt check.
    whole = succeeds(module, "PKCS11_find_secret_key_by_label",
                     [&] {
                         return PKCS11_find_secret_key_by_label(token, "secret", 6, secrets, &found,
                                                                2) == 0;
                     }) &&
            found == 1 &&
            succeeds(module, "PKCS11_symmetric_encrypt",
                     [&] {
                         return PKCS11_symmetric_encrypt(token, secrets[0], clear.data(),
                                                         clear.size(), sealed.data(), &sealedLength,
                                                         iv.data(), iv.size()) == 0;
                     }) &&
            Bytes(sealed.begin(), sealed.begin() + static_cast<long>(sealedLength)) == masked &&
            succeeds(module, "PKCS11_symmetric_decrypt",
                     [&] {
                         return PKCS11_symmetric_decrypt(token, secrets[0], sealed.data(),
                                                         sealedLength, opened.data(), &openedLength,
                                                         iv.data(), iv.size()) == 0;
                     }) &&
            Bytes(opened.begin(), opened.begin() + static_cast<long>(openedLength)) == clear &&
            whole;
    return whole;
}

// Mechanisms, extended information, journal and random bytes of the slot.
bool readsSlotInformation(StandInModule& module, PKCS11_SLOT* slot) {
    // Zero-initialised, so fields a failing call leaves unset compare as zero rather than as
    // leftover stack bytes.
    PKCS11_mechanisms_st mechanisms{};
    PKCS11_token_info_ex_st info{};
    size_t size = 0;
    bool whole = succeeds(module, "PKCS11_get_mechanisms",
                          [&] { return PKCS11_get_mechanisms(slot, &mechanisms) == 0; }) &&
                 mechanisms.cipherSupported == 0x20 && mechanisms.hashSupported == 0x27 &&
                 mechanisms.signSupported == 0x7F0C && mechanisms.keyExchangeSupported == 0x2 &&
                 mechanisms.signHardware == mechanisms.signSupported;
    // The extended token information is not wrapped in succeeds; its values are only compared.
    whole = PKCS11_get_token_info_ex(slot, &info) == 0 && info.revision == 32 &&
            info.freeMemory == 65536 && info.type == TV_TOKEN_TYPE_ONYX && whole;
    // The first journal call passes no buffer and only asks for the size.
    if (!succeeds(module, "PKCS11_get_journal",
                  [&] { return PKCS11_get_journal(slot, nullptr, &size) == 0; })) {
        return false;
    }
    // An empty journal is not asked for again (with no buffer that would be another query).
    Bytes journal(size);
    whole = size != 0 &&
            succeeds(module, "PKCS11_get_journal",
                     [&] { return PKCS11_get_journal(slot, journal.data(), &size) == 0; }) &&
            Bytes(journal.begin(), journal.begin() + static_cast<long>(size)) ==
                StandInModule::journal() &&
            whole;
    unsigned char random[16];
    return succeeds(module, "PKCS11_generate_random",
                    [&] { return PKCS11_generate_random(slot, random, sizeof random) == 0; }) &&
           Bytes(random, random + sizeof random) == StandInModule::outputOf({}, 16, 0) &&
           PKCS11_get_session_info(slot) == 0 && whole;
}

// What the PKI core reads of one token; false when a sound module's token is not read in full.
bool readsToken(StandInModule& module, PKCS11_SLOT* slot) {
    PKCS11_TOKEN* token = slot->token;
    // Every later read of this token goes through this session; when it cannot be opened the token
    // is not read at all.
    if (PKCS11_open_session(slot) != 0) {
        return false;
    }
    PKCS11_hw_feature_info features;
    // The model name is measured with strnlen bounded by the field, so a name without a
    // terminating zero is not read past the field.
    bool whole = succeeds(module, "PKCS11_get_hw_feature_info",
                          [&] { return PKCS11_get_hw_feature_info(slot, &features) == 0; }) &&
                 features.tlsProfile == 1 &&
                 std::string(features.vendorModelName,
                             strnlen(features.vendorModelName, sizeof features.vendorModelName)) ==
                     "stand-in";
    // Each stage is ANDed after its call, so all of them run, and meet the fuzzed answers, even
    // once one has failed.
    whole = std::string(token->label) == "stand-in token" && whole;
    whole = readsKeys(module, token) && whole;
    whole = readsCertificatesAndFiles(module, token) && whole;
    whole = runsOperations(module, token) && whole;
    whole = readsSlotInformation(module, slot) && whole;
    return whole;
}

}  // namespace

bool callsTokenLibrary(StandInModule& module) {
    PKCS11_CTX* ctx = module.newContext();
    // The context must be refused exactly when the module's lists lack an entry from the library's
    // standard or vendor sets; otherwise checkedLists aborts.
    checkedLists(module, "the token access library", ctx == nullptr,
                 {tv::p11::tokenLibraryEntries()}, {tv::p11::tokenLibraryVendorEntries()});
    if (ctx == nullptr) {
        return false;
    }
    PKCS11_SLOT* slots = nullptr;
    unsigned int count = 0;
    const bool listed = succeeds(module, "PKCS11_enum_slots",
                                 [&] { return PKCS11_enum_slots(ctx, &slots, &count) == 0; });
    // whole needs exactly one slot, but a longer list is still read.
    bool whole = listed && count == 1;
    if (listed) {
        // A sound module has one slot; the first two of a longer list are read.
        for (unsigned int i = 0; i < count && i < 2; ++i) {
            // Short-circuiting keeps readsToken from running on a slot without a token; such a
            // slot fails whole.
            whole = slots[i].token != nullptr && readsToken(module, &slots[i]) && whole;
        }
        // Slots are released only after a successful enumeration, with the count it answered.
        PKCS11_release_all_slots(ctx, slots, count);
    }
    PKCS11_CTX_free(ctx);
    return whole;
}
