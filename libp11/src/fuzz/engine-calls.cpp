// Both engines over the fuzzed module. tvgost, OpenSSL's default here as in the plug-ins: a token
// GOST key signs and opens a key transport, and a digest runs on the token through the engine's
// session. tvengine: its session object, key objects (public values read) and dealers sign,
// decrypt, digest and derive with the GOST, RSA and ECDSA keys, as the host's keys do; its
// standalone mode lists the devices and searches the keys a URI names.
#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <exception>
#include <string_view>
#include <vector>

#include "engine.h"
#include "gost-common/gost_asn1.h"
#include "libp11-int.h"
#include "module-answers-calls.h"
#include "p11/ecdsa_dealer.h"
#include "p11/gost_dealer.h"
#include "p11/rsa_dealer.h"
#include "standalone/devices.h"
#include "standalone/object_search.h"
#include "tv/openssl_handles.h"
#include "tv_engine.h"
#include "util/reasons.h"

namespace {

using fuzzcalls::Bytes;
using fuzzcalls::checkedLists;
using fuzzcalls::filled;
using fuzzcalls::succeeds;

// A key transport to the token's GOST key, made once, and the content key the stand-in unwraps
// from it.
Bytes g_transport;
// Both are filled by prepareModuleCalls and read by callsTvgost, so preparation has to run before
// any tvgost call compares against them.
Bytes g_transportKey;

// Uses the two-call form: the first EVP_PKEY_sign with a null buffer only reports the length, the
// second fills a buffer of that size. The result is then trimmed to the length actually written.
// Any failure gives an empty result, which callers read as a failed call.
Bytes signedOnToken(EVP_PKEY* key, const Bytes& hash) {
    openssl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    size_t length = 0;
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &length, hash.data(), hash.size()) != 1) {
        return {};
    }
    Bytes signature(length);
    if (EVP_PKEY_sign(ctx.get(), signature.data(), &length, hash.data(), hash.size()) != 1) {
        return {};
    }
    signature.resize(length);
    return signature;
}

// Unlike signing, there is no length query: a 64-byte buffer is handed in as the capacity and
// trimmed to what was written, so a 32-byte content key comes back as 32 bytes. An empty result
// means failure.
Bytes openedOnToken(EVP_PKEY* key, const Bytes& transport) {
    openssl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    Bytes out(64);
    size_t length = out.size();
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_decrypt(ctx.get(), out.data(), &length, transport.data(), transport.size()) != 1) {
        return {};
    }
    out.resize(length);
    return out;
}

// The engine's digest with its hashing mode on the token of the slot's session.
Bytes digestedOnToken(PKCS11_SLOT* slot, const Bytes& data) {
    // The reference taken here is released by ENGINE_free below, on every path where it is
    // non-null.
    ENGINE* engine = ENGINE_by_id(kGostEngineId);
    PKCS11_session_ref* session = PKCS11_get_session_ref(slot);
    Bytes digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    // The && chain keeps the order: the session is handed to the engine before the hashing mode is
    // set, and both come before the digest, which is looked up by its NID. The chain stops at the
    // first step that fails.
    const bool done = engine != nullptr && session != nullptr &&
                      ENGINE_ctrl_cmd(engine, "SET_SESSION", 0, session, nullptr, 0) == 1 &&
                      ENGINE_ctrl_cmd(engine, "SET_HASH_TYPE", 1, nullptr, nullptr, 0) == 1 &&
                      EVP_Digest(data.data(), data.size(), digest.data(), &length,
                                 EVP_get_digestbynid(NID_id_GostR3411_2012_512), nullptr) == 1;
    // The mode and session are reset whether or not the digest succeeded, so the engine is not
    // left pointing at this slot's session once withGostKey releases the slots.
    if (engine != nullptr) {
        ENGINE_ctrl_cmd(engine, "SET_HASH_TYPE", 0, nullptr, nullptr, 0);
        ENGINE_ctrl_cmd(engine, "SET_SESSION", 0, nullptr, nullptr, 0);
        ENGINE_free(engine);
    }
    // A failed chain gives an empty digest, which the caller treats as failure.
    digest.resize(done ? length : 0);
    return digest;
}

// The GOST key of the stand-in's token through the token library, or null.
PKCS11_KEY* gostKeyOf(PKCS11_SLOT* slot) {
    // Opens a session before enumerating and returns the first key whose kind is GOST 2012-512. A
    // missing token, a failed session open or a failed enumeration gives null, as does having no
    // such key.
    PKCS11_KEY* keys = nullptr;
    unsigned int count = 0;
    if (slot->token == nullptr || PKCS11_open_session(slot) != 0 ||
        PKCS11_enum_keys(slot->token, &keys, &count) != 0) {
        return nullptr;
    }
    for (unsigned int i = 0; i < count; ++i) {
        if (PRIVKEY(&keys[i])->kind == PKCS11_KIND_GOST2012_512) {
            return &keys[i];
        }
    }
    return nullptr;
}

// Runs `use` with the GOST token key of a fresh context over the module; false when there is none.
template <typename Use>
bool withGostKey(StandInModule& module, Use use) {
    // checkedLists is told whether creating the context failed, so the oracle can weigh that
    // against the lists the token library needs.
    PKCS11_CTX* ctx = module.newContext();
    checkedLists(module, "the token access library", ctx == nullptr,
                 {tv::p11::tokenLibraryEntries()}, {tv::p11::tokenLibraryVendorEntries()});
    PKCS11_SLOT* slots = nullptr;
    unsigned int count = 0;
    bool whole = false;
    if (ctx != nullptr && PKCS11_enum_slots(ctx, &slots, &count) == 0) {
        // Only a module with exactly one slot is used; with zero or several slots no key is looked
        // up and the result is false.
        PKCS11_KEY* key = count == 1 ? gostKeyOf(&slots[0]) : nullptr;
        whole = key != nullptr && use(&slots[0], key);
        // The slots are released before the context they came from is freed.
        PKCS11_release_all_slots(ctx, slots, count);
    }
    PKCS11_CTX_free(ctx);
    return whole;
}

// Frees an engine object (key, public key, dealer) at the end of its scope, thrown through or not.
template <typename Obj>
struct Owned {
    Obj obj;
    // Frees only when ops is set, so an object whose creation gave no ops is left alone.
    ~Owned() {
        if (obj.ops != nullptr) {
            obj.ops->free(&obj);
        }
    }
    Obj* operator->() { return &obj; }
    Obj* get() { return &obj; }
};

// A derived key's value, the key destroyed on the token after.
Bytes secretValue(tveng::SecretObj made) {
    // Takes over the derived object so it is freed at scope end. A null instance means the
    // derivation failed, giving an empty value.
    Owned<tveng::SecretObj> secret{made};
    if (secret->inst == nullptr) {
        return {};
    }
    tv::SecureBytes value;
    const bool read = secret->ops->value(secret.get(), value) == 1;
    // The token key is destroyed whether or not reading its value worked, so a failed read does
    // not leave it on the token; a failed read then gives an empty value.
    secret->ops->destroy(secret.get());
    return read ? Bytes(value.begin(), value.end()) : Bytes{};
}

bool gostWithTvengine(StandInModule& module, tveng::SessObj session) {
    Owned<tveng::GostKeyObj> key{
        tveng::gostKeyObjectNew(session, module.handleOf(CKO_PRIVATE_KEY, "gost key"))};
    const CK_OBJECT_HANDLE publicHandle = module.handleOf(CKO_PUBLIC_KEY, "gost key");
    Owned<tveng::GostPubObj> pub{tveng::gostPubObjectNew(session, publicHandle)};
    Owned<tveng::GostDealerObj> dealer{tveng::gostDealerNew(session)};
    bool whole = false;
    if (key->inst != nullptr && pub->inst != nullptr && dealer->inst != nullptr) {
        const unsigned char* value = nullptr;
        size_t valueLength = 0;
        whole = pub->ops->value(pub.get(), &value, &valueLength) == 1 &&
                Bytes(value, value + valueLength) ==
                    module.valueOf(CKO_PUBLIC_KEY, "gost key", CKA_VALUE);
        const Bytes hash = filled(64, 0x44);
        Bytes signature(128);
        size_t length = signature.size();
        whole = succeeds(module, "tvengine GOST sign",
                         [&] {
                             return dealer->ops->sign(dealer.get(), key.get(), hash.data(),
                                                      hash.size(), signature.data(), &length) == 1;
                         }) &&
                signature == StandInModule::outputOf(hash, 128, CKM_TV_GOSTR3410_512) && whole;
        const Bytes data = filled(100, 0x33);
        Bytes digest(64);
        length = digest.size();
        whole = succeeds(module, "tvengine digest",
                         [&] {
                             return dealer->ops->digest(dealer.get(), NID_id_GostR3411_2012_512,
                                                        data.data(), data.size(), digest.data(),
                                                        &length) == 1;
                         }) &&
                digest == StandInModule::outputOf(data, 64, CKM_TV_GOSTR3411_12_512) && whole;
        const Bytes peer = filled(128, 0x11);
        const Bytes ukm = filled(8, 0x22);
        whole = secretValue(dealer->ops->derive_vko(dealer.get(), key.get(), peer.data(),
                                                    peer.size(), ukm.data(), ukm.size())) ==
                    StandInModule::outputOf(fuzzcalls::vkoBlock(peer, ukm), 32,
                                            CKM_TV_GOSTR3410_12_DERIVE) &&
                whole;
        whole = secretValue(dealer->ops->derive_keg(dealer.get(), key.get(), peer.data(),
                                                    peer.size(), ukm.data(), ukm.size())) ==
                    StandInModule::outputOf(peer, 64, CKM_TV_KEG) &&
                whole;
        unsigned char random[16];
        whole = dealer->ops->generate_random(dealer.get(), random, sizeof random) == 1 &&
                Bytes(random, random + sizeof random) == StandInModule::outputOf({}, 16, 0) &&
                whole;
    }
    return whole;
}

// Only the private key and dealer are built; there is no public-key object here.
bool rsaWithTvengine(StandInModule& module, tveng::SessObj session) {
    Owned<tveng::RsaKeyObj> key{
        tveng::rsaKeyObjectNew(session, module.handleOf(CKO_PRIVATE_KEY, "rsa key"))};
    Owned<tveng::RsaDealerObj> dealer{tveng::rsaDealerNew(session)};
    bool whole = false;
    if (key->inst != nullptr && dealer->inst != nullptr) {
        // The same PKCS#1 padding record serves the signature and the decryption.
        const tveng::RsaPaddingRecord pkcs1{RSA_PKCS1_PADDING, nullptr, nullptr};
        const Bytes digestInfo = filled(51, 0x55);
        Bytes signature(256);
        size_t length = signature.size();
        whole = succeeds(module, "tvengine RSA sign",
                         [&] {
                             return dealer->ops->sign(dealer.get(), key.get(), digestInfo.data(),
                                                      digestInfo.size(), signature.data(), &length,
                                                      &pkcs1) == 1;
                         }) &&
                signature == StandInModule::outputOf(digestInfo, 256, CKM_RSA_PKCS);
        const Bytes block = filled(256, 0x66);
        Bytes plain(256);
        length = plain.size();
        whole = succeeds(module, "tvengine RSA decrypt",
                         [&] {
                             return dealer->ops->decrypt(dealer.get(), key.get(), block.data(),
                                                         block.size(), plain.data(), &length,
                                                         &pkcs1) == 1;
                         }) &&
                Bytes(plain.begin(), plain.begin() + static_cast<long>(length)) ==
                    StandInModule::outputOf(block, 32, CKM_RSA_PKCS) &&
                whole;
    }
    return whole;
}

// As for GOST, the key, public key and dealer must all have instances before anything is called.
bool ecdsaWithTvengine(StandInModule& module, tveng::SessObj session) {
    Owned<tveng::EcdsaKeyObj> key{
        tveng::ecdsaKeyObjectNew(session, module.handleOf(CKO_PRIVATE_KEY, "ec key"))};
    const CK_OBJECT_HANDLE publicHandle = module.handleOf(CKO_PUBLIC_KEY, "ec key");
    Owned<tveng::EcdsaPubObj> pub{tveng::ecdsaPubObjectNew(session, publicHandle)};
    Owned<tveng::EcdsaDealerObj> dealer{tveng::ecdsaDealerNew(session)};
    bool whole = false;
    if (key->inst != nullptr && pub->inst != nullptr && dealer->inst != nullptr) {
        const unsigned char* point = nullptr;
        size_t pointLength = 0;
        whole = pub->ops->value(pub.get(), &point, &pointLength) == 1 &&
                Bytes(point, point + pointLength) ==
                    module.valueOf(CKO_PUBLIC_KEY, "ec key", CKA_EC_POINT);
        const Bytes hash = filled(32, 0x44);
        Bytes signature(64);
        size_t length = signature.size();
        whole = succeeds(module, "tvengine ECDSA sign",
                         [&] {
                             return dealer->ops->sign(dealer.get(), key.get(), hash.data(),
                                                      hash.size(), signature.data(), &length) == 1;
                         }) &&
                signature == StandInModule::outputOf(hash, 64, CKM_ECDSA) && whole;
        const Bytes peer(point, point + pointLength);
        whole =
            secretValue(dealer->ops->derive(dealer.get(), peer.data(), peer.size(), key.get())) ==
                StandInModule::outputOf(peer, 32, CKM_ECDH1_DERIVE) &&
            whole;
    }
    return whole;
}

// The stand-in's function list with its C_FindObjects seen on the way: whether the last search
// was answered with a count past the room it was given.
CK_FUNCTION_LIST g_seenList;
// The module's own C_FindObjects, which findObjectsSeen forwards to.
CK_C_FindObjects g_findObjects = nullptr;
bool g_countPastRoom = false;

// Forwards each search unchanged and notes whether the answer was OK with a count past the room
// given: with room for 1 and a reported count of 2, the flag is set.
CK_RV findObjectsSeen(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR objects, CK_ULONG most,
                      CK_ULONG_PTR found) {
    const CK_RV rv = g_findObjects(session, objects, most, found);
    // Only a CKR_OK answer can set the flag; a failed call clears it.
    g_countPastRoom = rv == CKR_OK && *found > most;
    return rv;
}

// A key URI's search and what a sound module's token gives for it: the handle, else the reason.
struct KeySearch {
    // The template searched; the class is kept apart in cls.
    tveng::ObjectAttributes attributes;
    CK_OBJECT_CLASS cls;
    // The reason handed to findOneObject for a search that finds nothing.
    int none;
    // The handle a sound module should give, or 0 when the search must find nothing.
    CK_OBJECT_HANDLE expected;
    // The reason expected when nothing is found; it is not checked when a handle comes back.
    int reason;
};

// A template of one CKA_LABEL attribute holding the label's text bytes.
tveng::ObjectAttributes labelled(const char* label) {
    return {{CKA_LABEL, StandInModule::textBytes(label)}};
}

}  // namespace

namespace fuzzcalls {

Bytes vkoBlock(const Bytes& peer, const Bytes& ukm) {
    Bytes block(TV_GOST12_DERIVE_PARAM_LEN(peer.size(), ukm.size()));
    tv_gost12_derive_param_build(block.data(), CKD_NULL, peer.data(), peer.size(), ukm.data(),
                                 ukm.size());
    return block;
}

}  // namespace fuzzcalls

// Runs the GOST key transport once and aborts if it cannot be made, since callsTvgost relies on
// the transport and content key it leaves.
void prepareModuleCalls() {
    StandInModule module;
    module.addSampleObjects();
    const bool made = withGostKey(module, [](PKCS11_SLOT*, PKCS11_KEY* key) {
        // The token key's public half as a software key, encrypted to.
        EVP_PKEY* tokenPublic = PKCS11_get_public_key(key);
        unsigned char* der = nullptr;
        // A DER round trip turns the token key's public half into a software key, so the
        // encryption below runs in software rather than on the token.
        const int derLength = tokenPublic != nullptr ? i2d_PUBKEY(tokenPublic, &der) : 0;
        const unsigned char* cursor = der;
        openssl::EvpPkeyPtr recipient(derLength > 0 ? d2i_PUBKEY(nullptr, &cursor, derLength)
                                                    : nullptr);
        // d2i advanced only the cursor, so `der` still points at the allocation and can be freed.
        OPENSSL_free(der);
        openssl::EvpPkeyCtxPtr ctx(recipient ? EVP_PKEY_CTX_new(recipient.get(), nullptr)
                                             : nullptr);
        const Bytes contentKey = filled(32, 0x3C);
        // A two-call encryption: the first call reports the length, the second writes the
        // transport.
        size_t length = 0;
        if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
            EVP_PKEY_encrypt(ctx.get(), nullptr, &length, contentKey.data(), 32) != 1) {
            return false;
        }
        g_transport.resize(length);
        if (EVP_PKEY_encrypt(ctx.get(), g_transport.data(), &length, contentKey.data(), 32) != 1) {
            return false;
        }
        g_transport.resize(length);
        const unsigned char* in = g_transport.data();
        // Parses the transport to reach its encrypted key and MAC; a transport that does not parse
        // fails preparation.
        GostKeyTransportPtr parsed(
            d2i_GOST_KEY_TRANSPORT(nullptr, &in, static_cast<long>(g_transport.size())));
        if (!parsed) {
            return false;
        }
        // The stand-in unwraps the encrypted key and its MAC, 36 bytes, into its content key.
        const ASN1_OCTET_STRING* encrypted = parsed->key_info->encrypted_key;
        const ASN1_OCTET_STRING* mac = parsed->key_info->imit;
        Bytes wrapped(encrypted->data, encrypted->data + encrypted->length);
        wrapped.insert(wrapped.end(), mac->data, mac->data + mac->length);
        g_transportKey = StandInModule::outputOf(wrapped, 32, CKM_GOST28147);
        return true;
    });
    // Without a transport every later tvgost check would fail, so preparation stops the process
    // instead.
    if (!made) {
        std::abort();
    }
}

// Signs, opens the prepared transport and digests with the token GOST key; each step runs even if
// an earlier one failed, and all three must match.
bool callsTvgost(StandInModule& module) {
    return withGostKey(module, [&module](PKCS11_SLOT* slot, PKCS11_KEY* key) {
        // The token key as an EVP_PKEY; without one none of the three calls is made.
        EVP_PKEY* pkey = PKCS11_get_private_key(key);
        if (pkey == nullptr) {
            return false;
        }
        const Bytes hash = filled(64, 0x44);
        Bytes signature;
        bool whole = succeeds(module, "tvgost sign",
                              [&] {
                                  signature = signedOnToken(pkey, hash);
                                  return !signature.empty();
                              }) &&
                     signature == StandInModule::outputOf(hash, 128, CKM_TV_GOSTR3410_512);
        Bytes opened;
        whole = succeeds(module, "tvgost key transport",
                         [&] {
                             opened = openedOnToken(pkey, g_transport);
                             return !opened.empty();
                         }) &&
                opened == g_transportKey && whole;
        const Bytes data = filled(100, 0x33);
        Bytes digest;
        return succeeds(module, "tvgost digest",
                        [&] {
                            digest = digestedOnToken(slot, data);
                            return !digest.empty();
                        }) &&
               digest == StandInModule::outputOf(data, 64, CKM_TV_GOSTR3411_12_512) && whole;
    });
}

bool callsTvengine(StandInModule& module) {
    // checkedLists is told whether wrapping the function list failed, which the oracle weighs
    // against the session entries the engine needs.
    tv_eng_p11_session* handle = tv_eng_p11_session_wrap(module.functionList(), 1, 0, nullptr);
    checkedLists(module, "tvengine", handle == nullptr, {tv::p11::engineSessionEntries()});
    if (handle == nullptr) {
        return false;
    }
    const tveng::SessObj session = tveng::sessionFromHandle(handle);
    bool whole = false;
    // The engine's C boundaries turn what its objects throw into a failure; so does this one.
    try {
        // The RSA and ECDSA checks each run even if an earlier check failed; only a throw skips
        // the rest.
        whole = gostWithTvengine(module, session);
        whole = rsaWithTvengine(module, session) && whole;
        whole = ecdsaWithTvengine(module, session) && whole;
    } catch (const std::exception&) {
        whole = false;
    }
    // The session handle is freed after every path past the wrap, thrown or not.
    tv_eng_p11_session_free(handle);
    return whole;
}

bool callsTvengineDevices(StandInModule& module) {
    // The lists as standalone mode's loader checks them.
    const bool refused = !tv::p11::functionListFault(
                              module.functionList(),
                              {tv::p11::engineModuleEntries(), tv::p11::engineSessionEntries()})
                              .empty();
    checkedLists(module, "tvengine's standalone mode", refused,
                 {tv::p11::engineModuleEntries(), tv::p11::engineSessionEntries()});
    if (refused) {
        return false;
    }
    std::vector<tveng::Device> devices;
    try {
        if (!succeeds(module, "tvengine's device list",
                      [&] { return tveng::readDevices(module.functionList(), devices) == 1; })) {
            return false;
        }
    } catch (const std::exception&) {
        return false;
    }
    // Exactly one device is expected, in slot 0, whose serial number starts with "0001"; only
    // those four bytes of the serial field are compared.
    return devices.size() == 1 && devices[0].slot == 0 &&
           std::string_view(reinterpret_cast<const char*>(devices[0].info.serialNumber), 4) ==
               "0001";
}

bool callsTvengineKeySearch(StandInModule& module) {
    // A copy of the module's list with C_FindObjects swapped for findObjectsSeen, so every search
    // the engine makes below is watched; a list without C_FindObjects is left as it is.
    g_seenList = *module.functionList();
    g_findObjects = g_seenList.C_FindObjects;
    if (g_findObjects != nullptr) {
        g_seenList.C_FindObjects = findObjectsSeen;
    }
    tv_eng_p11_session* handle = tv_eng_p11_session_wrap(&g_seenList, 1, 0, nullptr);
    checkedLists(module, "tvengine", handle == nullptr, {tv::p11::engineSessionEntries()});
    if (handle == nullptr) {
        return false;
    }
    tveng::SessObj session = tveng::sessionFromHandle(handle);
    const Bytes rsaId = module.valueOf(CKO_PRIVATE_KEY, "rsa key", CKA_ID);
    tveng::ObjectAttributes ecLabelAndId = labelled("ec key");
    ecLabelAndId.emplace_back(CKA_ID, module.valueOf(CKO_PRIVATE_KEY, "ec key", CKA_ID));
    // Searches in order: the GOST public key by label, the RSA private key by ID, the EC private
    // key by label and ID, a label no object has, and an empty template over public keys, which
    // must be refused as ambiguous.
    const KeySearch searches[] = {
        {labelled("gost key"), CKO_PUBLIC_KEY, tveng::could_not_find_public_key,
         module.handleOf(CKO_PUBLIC_KEY, "gost key"), 0},
        {{{CKA_ID, rsaId}},
         CKO_PRIVATE_KEY,
         tveng::could_not_find_private_key,
         module.handleOf(CKO_PRIVATE_KEY, "rsa key"),
         0},
        {ecLabelAndId, CKO_PRIVATE_KEY, tveng::could_not_find_private_key,
         module.handleOf(CKO_PRIVATE_KEY, "ec key"), 0},
        {labelled("no such key"), CKO_PUBLIC_KEY, tveng::could_not_find_public_key, 0,
         tveng::could_not_find_public_key},
        {{}, CKO_PUBLIC_KEY, tveng::could_not_find_public_key, 0, tveng::ambiguous_p11_uri},
    };
    bool whole = true;
    try {
        for (const KeySearch& search : searches) {
            // Cleared so the reason read after the search comes from this search only.
            ERR_clear_error();
            // Reset so a flag from an earlier search cannot be read as this one's.
            g_countPastRoom = false;
            const CK_OBJECT_HANDLE found =
                tveng::findOneObject(session, search.attributes, search.cls, search.none);
            const int reason = ERR_GET_REASON(ERR_peek_last_error());
            // After a count past the room, a handle or a not-found or ambiguous reason would mean
            // the engine took that count as the module's answer.
            if (g_countPastRoom &&
                (found != 0 || reason == search.none || reason == tveng::ambiguous_p11_uri)) {
                std::abort();  // a count past the room taken as the module's answer
            }
            // A search passes when its handle matches; when nothing was found, the raised reason
            // must also be the expected one.
            whole = found == search.expected && (found != 0 || reason == search.reason) && whole;
        }
    } catch (const std::exception&) {
        whole = false;
    }
    // Freed after the searches whether they threw or not.
    tv_eng_p11_session_free(handle);
    return whole;
}
