// The token access library's functions that the core reaches, in the order of Libp11Wrapper's
// operations: X(result, name, (parameters), (arguments)). Libp11Wrapper, Libp11Implementation and
// the tests' mock are all made from this one list.
#pragma once

// clang-format off
#define TV_LIBP11_OPERATIONS(X) \
    X(PKCS11_CTX*, PKCS11_CTX_new, (), ()) \
    X(int, PKCS11_CTX_load, (PKCS11_CTX* ctx, const char* path), (ctx, path)) \
    X(int, PKCS11_CTX_unload, (PKCS11_CTX* ctx), (ctx)) \
    X(void, PKCS11_CTX_free, (PKCS11_CTX* ctx), (ctx)) \
    X(int, PKCS11_enum_slots, (PKCS11_CTX* ctx, PKCS11_SLOT** slots, unsigned int* count), (ctx, slots, count)) \
    X(int, PKCS11_wait_for_slot_event, (PKCS11_CTX* ctx, PKCS11_SLOT** slots, unsigned int* count), (ctx, slots, count)) \
    X(int, PKCS11_swap_slots, (PKCS11_SLOT* a, PKCS11_SLOT* b), (a, b)) \
    X(CK_SLOT_ID, PKCS11_get_slotid_from_slot, (PKCS11_SLOT* slot), (slot)) \
    X(void, PKCS11_release_slot, (PKCS11_CTX* ctx, PKCS11_SLOT* slot), (ctx, slot)) \
    X(void, PKCS11_release_all_slots, (PKCS11_CTX* ctx, PKCS11_SLOT* slots, unsigned int count), (ctx, slots, count)) \
    X(int, PKCS11_enum_data_objects, (PKCS11_TOKEN* token, PKCS11_DATA_OBJECT** objects, unsigned int* count), (token, objects, count)) \
    X(int, PKCS11_create_data_object, (PKCS11_TOKEN* token, const PKCS11_DATA_OBJECT* object), (token, object)) \
    X(int, PKCS11_read_data_object, (PKCS11_TOKEN* token, PKCS11_DATA_OBJECT* object), (token, object)) \
    X(int, PKCS11_delete_data_object, (PKCS11_TOKEN* token, const char* name, size_t nameLen), (token, name, nameLen)) \
    X(int, PKCS11_enum_keys, (PKCS11_TOKEN* token, PKCS11_KEY** keys, unsigned int* count), (token, keys, count)) \
    X(int, PKCS11_change_pin, (PKCS11_SLOT* slot, const char* oldPin, const char* newPin), (slot, oldPin, newPin)) \
    X(int, PKCS11_login, (PKCS11_SLOT* slot, int so, const char* pin), (slot, so, pin)) \
    X(int, PKCS11_logout, (PKCS11_SLOT* slot), (slot)) \
    X(int, PKCS11_login_unchecked, (PKCS11_SLOT* slot), (slot)) \
    X(int, PKCS11_generate_gost_key, (PKCS11_TOKEN* token, const PKCS11_keygen_params_st* params), (token, params)) \
    X(int, PKCS11_generate_random, (PKCS11_SLOT* slot, unsigned char* buffer, unsigned int length), (slot, buffer, length)) \
    X(int, PKCS11_set_cert_attr_value, (PKCS11_CERT* cert, CK_ATTRIBUTE_TYPE type, const void* value, size_t length), (cert, type, value, length)) \
    X(int, PKCS11_set_key_attr_value, (PKCS11_KEY* key, CK_ATTRIBUTE_TYPE type, const void* value, size_t length), (key, type, value, length)) \
    X(int, PKCS11_get_key_attr_value, (PKCS11_KEY* key, CK_ATTRIBUTE_TYPE type, void* value, size_t* length), (key, type, value, length)) \
    X(int, PKCS11_get_hw_feature_info, (PKCS11_SLOT* slot, PKCS11_hw_feature_info* info), (slot, info)) \
    X(PKCS11_KEY*, PKCS11_find_key_by_id, (PKCS11_TOKEN* token, const unsigned char* id, size_t idLen), (token, id, idLen)) \
    X(EVP_PKEY*, PKCS11_get_private_key, (PKCS11_KEY* key), (key)) \
    X(EVP_PKEY*, PKCS11_get_public_key, (PKCS11_KEY* key), (key)) \
    X(int, PKCS11_open_session, (PKCS11_SLOT* slot), (slot)) \
    X(int, PKCS11_get_session_info, (PKCS11_SLOT* slot), (slot)) \
    X(int, pkcs11_close_session, (PKCS11_SLOT* slot), (slot)) \
    X(int, PKCS11_delete_key, (PKCS11_KEY* key), (key)) \
    X(int, PKCS11_store_certificate, (PKCS11_TOKEN* token, X509* x509, const char* label, const unsigned char* id, size_t idLen, int category, PKCS11_CERT** out), (token, x509, label, id, idLen, category, out)) \
    X(int, PKCS11_enum_certs, (PKCS11_TOKEN* token, PKCS11_CERT** certs, unsigned int* count), (token, certs, count)) \
    X(PKCS11_CERT*, PKCS11_find_certificate_by_id_and_subject, (PKCS11_TOKEN* token, const unsigned char* id, size_t idLen, const char* subject, size_t subjectLen), (token, id, idLen, subject, subjectLen)) \
    X(PKCS11_CERT*, PKCS11_find_certificate_by_hash, (PKCS11_TOKEN* token, const unsigned char* digest, size_t length), (token, digest, length)) \
    X(int, PKCS11_delete_certificate, (PKCS11_CERT* cert), (cert)) \
    X(int, PKCS11_symmetric_encrypt, (PKCS11_TOKEN* token, CK_OBJECT_HANDLE key, const unsigned char* in, size_t inLen, unsigned char* out, size_t* outLen, const unsigned char* iv, size_t ivLen), (token, key, in, inLen, out, outLen, iv, ivLen)) \
    X(int, PKCS11_symmetric_decrypt, (PKCS11_TOKEN* token, CK_OBJECT_HANDLE key, const unsigned char* in, size_t inLen, unsigned char* out, size_t* outLen, const unsigned char* iv, size_t ivLen), (token, key, in, inLen, out, outLen, iv, ivLen)) \
    X(int, PKCS11_find_secret_key_by_label, (PKCS11_TOKEN* token, const char* label, size_t labelLen, CK_OBJECT_HANDLE* handles, CK_ULONG* found, CK_ULONG maxCount), (token, label, labelLen, handles, found, maxCount)) \
    X(int, PKCS11_generate_gost_symmetric_key, (PKCS11_TOKEN* token, const char* label, size_t idLen, CK_OBJECT_HANDLE* key), (token, label, idLen, key)) \
    X(int, PKCS11_gost_sign, (const unsigned char* hash, size_t hashLen, unsigned char* signature, size_t* signatureLen, PKCS11_KEY* key, int hashType), (hash, hashLen, signature, signatureLen, key, hashType)) \
    X(int, PKCS11_VKO_compute_key, (const unsigned char* peerPublic, size_t peerPublicLen, const unsigned char* ukm, size_t ukmLen, unsigned char* out, size_t* outLen, PKCS11_KEY* key, int keyKind), (peerPublic, peerPublicLen, ukm, ukmLen, out, outLen, key, keyKind)) \
    X(int, PKCS11_digest_init, (PKCS11_TOKEN* token, int hashType, int withParams), (token, hashType, withParams)) \
    X(int, PKCS11_digest_update, (PKCS11_TOKEN* token, const unsigned char* data, size_t length), (token, data, length)) \
    X(int, PKCS11_digest_final, (PKCS11_TOKEN* token, unsigned char* out, size_t* length), (token, out, length)) \
    X(int, PKCS11_get_public_key_value, (PKCS11_KEY* key, unsigned char* buffer, size_t length), (key, buffer, length)) \
    X(int, PKCS11_format_token, (PKCS11_SLOT* slot, const char* adminPin, size_t adminPinLength, const char* userPin, size_t userPinLength, const char* label, size_t labelLength), (slot, adminPin, adminPinLength, userPin, userPinLength, label, labelLength)) \
    X(int, PKCS11_get_journal, (PKCS11_SLOT* slot, unsigned char* buffer, size_t* length), (slot, buffer, length)) \
    X(int, PKCS11_generate_rsa_key, (PKCS11_TOKEN* token, unsigned int bits, const PKCS11_keygen_params_st* params), (token, bits, params)) \
    X(int, PKCS11_private_encrypt, (int length, const unsigned char* from, unsigned char* to, RSA* rsa, int padding), (length, from, to, rsa, padding)) \
    X(int, PKCS11_get_key_size, (const PKCS11_KEY* key), (key)) \
    X(int, PKCS11_get_token_info_ex, (PKCS11_SLOT* slot, PKCS11_token_info_ex_st* info), (slot, info)) \
    X(PKCS11_session_ref*, PKCS11_get_session_ref, (PKCS11_SLOT* slot), (slot)) \
    X(int, PKCS11_get_mechanism_info, (PKCS11_SLOT* slot, CK_MECHANISM_TYPE mechanism, PKCS11_mechanism_info_st* info), (slot, mechanism, info)) \
    X(int, PKCS11_get_mechanisms, (PKCS11_SLOT* slot, PKCS11_mechanisms_st* mechanisms), (slot, mechanisms)) \
    X(int, PKCS11_unblock_user_pin, (PKCS11_SLOT* slot), (slot)) \
    X(int, PKCS11_init_pin, (PKCS11_TOKEN* token, const char* pin), (token, pin)) \
    X(int, PKCS11_rsa_sign, (int digestNid, const unsigned char* digest, size_t digestLen, unsigned char* signature, unsigned int* signatureLen, PKCS11_KEY* key), (digestNid, digest, digestLen, signature, signatureLen, key))
// clang-format on
