// Key-pair generation on the maker's tokens: the shared public/private templates, GOST and RSA.
#include <cstring>

#include "libp11-int.h"
#include "p11_attr.h"

namespace {

// The GOST private template is the largest, at no more than 16 entries: six fixed flags, three
// names, two dates, journal, key type, two parameter sets and derive.
constexpr unsigned int kMaxTemplate = 20;

struct KeygenTemplates {
    CK_ATTRIBUTE publicKey[kMaxTemplate];
    unsigned int publicCount = 0;
    CK_ATTRIBUTE privateKey[kMaxTemplate];
    unsigned int privateCount = 0;

    // Only the counted entries of each template reach pkcs11_zap_attrs, whether or not generation
    // succeeded.
    ~KeygenTemplates() {
        pkcs11_zap_attrs(publicKey, publicCount);
        pkcs11_zap_attrs(privateKey, privateCount);
    }
    // Each call hands out the next unused entry and counts it at once, so the caller must fill it.
    CK_ATTRIBUTE* nextPublic() { return &publicKey[publicCount++]; }
    CK_ATTRIBUTE* nextPrivate() { return &privateKey[privateCount++]; }
};

// The label, subject and id, which name both keys of the pair alike.
void addNames(KeygenTemplates& t, CK_ATTRIBUTE* (KeygenTemplates::*next)(),
              const PKCS11_keygen_params_st* params) {
    // The member pointer lets one routine fill either template. An id is added only when both
    // pointer and length are set.
    if (params->label != nullptr) {
        pkcs11_addattr_s((t.*next)(), CKA_LABEL, params->label);
    }
    if (params->subject != nullptr) {
        pkcs11_addattr_s((t.*next)(), CKA_SUBJECT, params->subject);
    }
    if (params->id != nullptr && params->idLen != 0) {
        pkcs11_addattr((t.*next)(), CKA_ID, params->id, params->idLen);
    }
}

void buildCommonTemplates(KeygenTemplates& t, const PKCS11_keygen_params_st* params) {
    // The journal flag goes to both keys. The public key has CKA_PRIVATE false so it is readable
    // without login, and only the private key signs.
    const CK_BBOOL journal = (params->flags & PKCS11_KEYGEN_FLAG_JOURNAL) != 0 ? CK_TRUE : CK_FALSE;
    pkcs11_addattr_int(t.nextPublic(), CKA_CLASS, CKO_PUBLIC_KEY);
    pkcs11_addattr_bool(t.nextPublic(), CKA_TOKEN, CK_TRUE);
    pkcs11_addattr_bool(t.nextPublic(), CKA_VERIFY, CK_TRUE);
    pkcs11_addattr_bool(t.nextPublic(), CKA_PRIVATE, CK_FALSE);
    addNames(t, &KeygenTemplates::nextPublic, params);
    pkcs11_addattr_bool(t.nextPublic(), CKA_TV_JOURNAL, journal);

    pkcs11_addattr_int(t.nextPrivate(), CKA_CLASS, CKO_PRIVATE_KEY);
    pkcs11_addattr_bool(t.nextPrivate(), CKA_TOKEN, CK_TRUE);
    pkcs11_addattr_bool(t.nextPrivate(), CKA_SIGN, CK_TRUE);
    pkcs11_addattr_bool(t.nextPrivate(), CKA_PRIVATE, CK_TRUE);
    // A module with permissive defaults must not let the new private key be read out.
    pkcs11_addattr_bool(t.nextPrivate(), CKA_SENSITIVE, CK_TRUE);
    pkcs11_addattr_bool(t.nextPrivate(), CKA_EXTRACTABLE, CK_FALSE);
    addNames(t, &KeygenTemplates::nextPrivate, params);
    // Validity dates go only into the private template, as 8 raw bytes each, and only when set.
    if (PKCS11_is_date_set(&params->startDate)) {
        pkcs11_addattr(t.nextPrivate(), CKA_START_DATE, params->startDate.value, 8);
    }
    if (PKCS11_is_date_set(&params->endDate)) {
        pkcs11_addattr(t.nextPrivate(), CKA_END_DATE, params->endDate.value, 8);
    }
    pkcs11_addattr_bool(t.nextPrivate(), CKA_TV_JOURNAL, journal);
}

// Puts the new pair into the cache: private key in front, public key at the end.
int cacheNewPair(PKCS11_TOKEN* token, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE publicKey,
                 CK_OBJECT_HANDLE privateKey) {
    PKCS11_token_private* tpriv = PRIVTOKEN(token);
    // A cache that was never built starts empty, so pkcs11_init_key has a count to grow from.
    if (tpriv->nkeys < 0) {
        tpriv->nkeys = 0;
        tpriv->nprkeys = 0;
    }
    if (pkcs11_init_key(token, session, privateKey, CKO_PRIVATE_KEY) != 0) {
        return -1;
    }
    // pkcs11_init_key does not count private keys, so nprkeys rises here, between the two calls,
    // keeping [0, nprkeys) private.
    ++tpriv->nprkeys;
    return pkcs11_init_key(token, session, publicKey, CKO_PUBLIC_KEY);
}

bool canGenerate(PKCS11_TOKEN* token, CK_SESSION_HANDLE* session) {
    // Generation needs both a maker token and an open session.
    if (!pkcs11_is_maker_token(token)) {
        P11err(0, P11_R_NOT_SUPPORTED);
        return false;
    }
    return pkcs11_need_session(token, session);
}

}  // namespace

int PKCS11_generate_gost_key(PKCS11_TOKEN* token, const PKCS11_keygen_params_st* params) {
    CK_MECHANISM mechanism = {0, nullptr, 0};
    // Any other key type is refused before a session is looked up.
    if (params->type == CKK_GOSTR3410) {
        mechanism.mechanism = CKM_GOSTR3410_KEY_PAIR_GEN;
    } else if (params->type == CKK_TV_GOSTR3410_512) {
        mechanism.mechanism = CKM_TV_GOSTR3410_512_KEY_PAIR_GEN;
    } else {
        P11err(0, P11_R_NOT_SUPPORTED);
        return -1;
    }
    CK_SESSION_HANDLE session;
    if (!canGenerate(token, &session)) {
        return -1;
    }
    // A key that is both journaled and usable for exchange is refused as inconsistent.
    if ((params->flags & PKCS11_KEYGEN_FLAG_JOURNAL) != 0 &&
        (params->flags & PKCS11_KEYGEN_FLAG_EXCHANGE) != 0) {
        P11err(0, CKR_TEMPLATE_INCONSISTENT);
        return -1;
    }
    KeygenTemplates t;
    buildCommonTemplates(t, params);
    // Side 0 fills the public template and side 1 the private one. CKA_GOSTR3410_PARAMS is always
    // added, with length 0 when absent; digest parameters only when given.
    for (int side = 0; side < 2; ++side) {
        CK_ATTRIBUTE* (KeygenTemplates::*next)() =
            side == 0 ? &KeygenTemplates::nextPublic : &KeygenTemplates::nextPrivate;
        pkcs11_addattr_int((t.*next)(), CKA_KEY_TYPE, params->type);
        pkcs11_addattr((t.*next)(), CKA_GOSTR3410_PARAMS, params->gostR3410Params,
                       params->gostR3410Params != nullptr ? params->gostR3410ParamsLen : 0);
        if (params->gostR3411Params != nullptr) {
            pkcs11_addattr((t.*next)(), CKA_GOSTR3411_PARAMS, params->gostR3411Params,
                           params->gostR3411ParamsLen);
        }
    }
    pkcs11_addattr_bool(t.nextPrivate(), CKA_DERIVE,
                        (params->flags & PKCS11_KEYGEN_FLAG_EXCHANGE) != 0 ? CK_TRUE : CK_FALSE);

    CK_OBJECT_HANDLE publicKey = CK_INVALID_HANDLE, privateKey = CK_INVALID_HANDLE;
    const CK_RV rv = CRYPTOKI_call(
        TOKEN2CTX(token), C_GenerateKeyPair(session, &mechanism, t.publicKey, t.publicCount,
                                            t.privateKey, t.privateCount, &publicKey, &privateKey));
    if (rv != CKR_OK) {
        P11err_rv(0, rv);
        // A module refusal returns the raw CK_RV, while other failures give -1, so callers treat
        // any nonzero result as failure.
        return static_cast<int>(rv);
    }
    return cacheNewPair(token, session, publicKey, privateKey);
}

int PKCS11_generate_rsa_key(PKCS11_TOKEN* token, unsigned int bits,
                            const PKCS11_keygen_params_st* params) {
    CK_SESSION_HANDLE session;
    if (!canGenerate(token, &session)) {
        return -1;
    }
    CK_MECHANISM mechanism = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    // The exchange flag enables encryption on the public key and decryption on the private one.
    // The modulus size goes only into the public template.
    const CK_BBOOL exchange =
        (params->flags & PKCS11_KEYGEN_FLAG_EXCHANGE) != 0 ? CK_TRUE : CK_FALSE;
    KeygenTemplates t;
    buildCommonTemplates(t, params);
    pkcs11_addattr_int(t.nextPublic(), CKA_KEY_TYPE, CKK_RSA);
    pkcs11_addattr_bool(t.nextPublic(), CKA_ENCRYPT, exchange);
    pkcs11_addattr_int(t.nextPublic(), CKA_MODULUS_BITS, bits);
    pkcs11_addattr_int(t.nextPrivate(), CKA_KEY_TYPE, CKK_RSA);
    pkcs11_addattr_bool(t.nextPrivate(), CKA_DECRYPT, exchange);
    CK_OBJECT_HANDLE publicKey = CK_INVALID_HANDLE, privateKey = CK_INVALID_HANDLE;
    const CK_RV rv = CRYPTOKI_call(
        TOKEN2CTX(token), C_GenerateKeyPair(session, &mechanism, t.publicKey, t.publicCount,
                                            t.privateKey, t.privateCount, &publicKey, &privateKey));
    if (rv != CKR_OK) {
        P11err_rv(0, rv);
        return -1;
    }
    return cacheNewPair(token, session, publicKey, privateKey);
}
