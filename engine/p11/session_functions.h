// The PKCS#11 session functions wrapped by session objects, in function-list order:
// X(C name, wrapper suffix, parameters (TVENG_S = the session object), call arguments (SH =
// handle)).
#pragma once

// Each entry passes its two parenthesized lists as single macro arguments, so an X definition can
// paste them straight after a name. For example, with C_Login, an X that writes suffix params
// gives login(TVENG_S, CK_USER_TYPE a, CK_UTF8CHAR_PTR b, CK_ULONG c), and C name args gives
// C_Login(SH, a, b, c). TVENG_S and SH stay unexpanded here, so whoever expands the list must
// define both first. The parameter names a to g are shared by the two lists, so the argument list
// must name them in the same order. The last entry has no trailing backslash, so an entry added
// after it needs one.
#define TVENG_P11_SESSION_FUNCTIONS(X)                                                             \
    X(C_GetSessionInfo, get_session_info, (TVENG_S, CK_SESSION_INFO_PTR a), (SH, a))               \
    X(C_GetOperationState, get_operation_state, (TVENG_S, CK_BYTE_PTR a, CK_ULONG_PTR b),          \
      (SH, a, b))                                                                                  \
    X(C_SetOperationState, set_operation_state,                                                    \
      (TVENG_S, CK_BYTE_PTR a, CK_ULONG b, CK_OBJECT_HANDLE c, CK_OBJECT_HANDLE d),                \
      (SH, a, b, c, d))                                                                            \
    X(C_Login, login, (TVENG_S, CK_USER_TYPE a, CK_UTF8CHAR_PTR b, CK_ULONG c), (SH, a, b, c))     \
    X(C_Logout, logout, (TVENG_S), (SH))                                                           \
    X(C_CreateObject, create_object,                                                               \
      (TVENG_S, CK_ATTRIBUTE_PTR a, CK_ULONG b, CK_OBJECT_HANDLE_PTR c), (SH, a, b, c))            \
    X(C_CopyObject, copy_object,                                                                   \
      (TVENG_S, CK_OBJECT_HANDLE a, CK_ATTRIBUTE_PTR b, CK_ULONG c, CK_OBJECT_HANDLE_PTR d),       \
      (SH, a, b, c, d))                                                                            \
    X(C_DestroyObject, destroy_object, (TVENG_S, CK_OBJECT_HANDLE a), (SH, a))                     \
    X(C_GetObjectSize, get_object_size, (TVENG_S, CK_OBJECT_HANDLE a, CK_ULONG_PTR b), (SH, a, b)) \
    X(C_GetAttributeValue, get_attribute_value,                                                    \
      (TVENG_S, CK_OBJECT_HANDLE a, CK_ATTRIBUTE_PTR b, CK_ULONG c), (SH, a, b, c))                \
    X(C_SetAttributeValue, set_attribute_value,                                                    \
      (TVENG_S, CK_OBJECT_HANDLE a, CK_ATTRIBUTE_PTR b, CK_ULONG c), (SH, a, b, c))                \
    X(C_FindObjectsInit, find_objects_init, (TVENG_S, CK_ATTRIBUTE_PTR a, CK_ULONG b), (SH, a, b)) \
    X(C_FindObjects, find_objects, (TVENG_S, CK_OBJECT_HANDLE_PTR a, CK_ULONG b, CK_ULONG_PTR c),  \
      (SH, a, b, c))                                                                               \
    X(C_FindObjectsFinal, find_objects_final, (TVENG_S), (SH))                                     \
    X(C_EncryptInit, encrypt_init, (TVENG_S, CK_MECHANISM_PTR a, CK_OBJECT_HANDLE b), (SH, a, b))  \
    X(C_Encrypt, encrypt, (TVENG_S, CK_BYTE_PTR a, CK_ULONG b, CK_BYTE_PTR c, CK_ULONG_PTR d),     \
      (SH, a, b, c, d))                                                                            \
    X(C_EncryptUpdate, encrypt_update,                                                             \
      (TVENG_S, CK_BYTE_PTR a, CK_ULONG b, CK_BYTE_PTR c, CK_ULONG_PTR d), (SH, a, b, c, d))       \
    X(C_EncryptFinal, encrypt_final, (TVENG_S, CK_BYTE_PTR a, CK_ULONG_PTR b), (SH, a, b))         \
    X(C_DecryptInit, decrypt_init, (TVENG_S, CK_MECHANISM_PTR a, CK_OBJECT_HANDLE b), (SH, a, b))  \
    X(C_Decrypt, decrypt, (TVENG_S, CK_BYTE_PTR a, CK_ULONG b, CK_BYTE_PTR c, CK_ULONG_PTR d),     \
      (SH, a, b, c, d))                                                                            \
    X(C_DecryptUpdate, decrypt_update,                                                             \
      (TVENG_S, CK_BYTE_PTR a, CK_ULONG b, CK_BYTE_PTR c, CK_ULONG_PTR d), (SH, a, b, c, d))       \
    X(C_DecryptFinal, decrypt_final, (TVENG_S, CK_BYTE_PTR a, CK_ULONG_PTR b), (SH, a, b))         \
    X(C_DigestInit, digest_init, (TVENG_S, CK_MECHANISM_PTR a), (SH, a))                           \
    X(C_Digest, digest, (TVENG_S, CK_BYTE_PTR a, CK_ULONG b, CK_BYTE_PTR c, CK_ULONG_PTR d),       \
      (SH, a, b, c, d))                                                                            \
    X(C_DigestUpdate, digest_update, (TVENG_S, CK_BYTE_PTR a, CK_ULONG b), (SH, a, b))             \
    X(C_DigestKey, digest_key, (TVENG_S, CK_OBJECT_HANDLE a), (SH, a))                             \
    X(C_DigestFinal, digest_final, (TVENG_S, CK_BYTE_PTR a, CK_ULONG_PTR b), (SH, a, b))           \
    X(C_SignInit, sign_init, (TVENG_S, CK_MECHANISM_PTR a, CK_OBJECT_HANDLE b), (SH, a, b))        \
    X(C_Sign, sign, (TVENG_S, CK_BYTE_PTR a, CK_ULONG b, CK_BYTE_PTR c, CK_ULONG_PTR d),           \
      (SH, a, b, c, d))                                                                            \
    X(C_SignUpdate, sign_update, (TVENG_S, CK_BYTE_PTR a, CK_ULONG b), (SH, a, b))                 \
    X(C_SignFinal, sign_final, (TVENG_S, CK_BYTE_PTR a, CK_ULONG_PTR b), (SH, a, b))               \
    X(C_SignRecoverInit, sign_recover_init, (TVENG_S, CK_MECHANISM_PTR a, CK_OBJECT_HANDLE b),     \
      (SH, a, b))                                                                                  \
    X(C_SignRecover, sign_recover,                                                                 \
      (TVENG_S, CK_BYTE_PTR a, CK_ULONG b, CK_BYTE_PTR c, CK_ULONG_PTR d), (SH, a, b, c, d))       \
    X(C_VerifyInit, verify_init, (TVENG_S, CK_MECHANISM_PTR a, CK_OBJECT_HANDLE b), (SH, a, b))    \
    X(C_Verify, verify, (TVENG_S, CK_BYTE_PTR a, CK_ULONG b, CK_BYTE_PTR c, CK_ULONG d),           \
      (SH, a, b, c, d))                                                                            \
    X(C_VerifyUpdate, verify_update, (TVENG_S, CK_BYTE_PTR a, CK_ULONG b), (SH, a, b))             \
    X(C_VerifyFinal, verify_final, (TVENG_S, CK_BYTE_PTR a, CK_ULONG b), (SH, a, b))               \
    X(C_VerifyRecoverInit, verify_recover_init, (TVENG_S, CK_MECHANISM_PTR a, CK_OBJECT_HANDLE b), \
      (SH, a, b))                                                                                  \
    X(C_VerifyRecover, verify_recover,                                                             \
      (TVENG_S, CK_BYTE_PTR a, CK_ULONG b, CK_BYTE_PTR c, CK_ULONG_PTR d), (SH, a, b, c, d))       \
    X(C_DigestEncryptUpdate, digest_encrypt_update,                                                \
      (TVENG_S, CK_BYTE_PTR a, CK_ULONG b, CK_BYTE_PTR c, CK_ULONG_PTR d), (SH, a, b, c, d))       \
    X(C_DecryptDigestUpdate, decrypt_digest_update,                                                \
      (TVENG_S, CK_BYTE_PTR a, CK_ULONG b, CK_BYTE_PTR c, CK_ULONG_PTR d), (SH, a, b, c, d))       \
    X(C_SignEncryptUpdate, sign_encrypt_update,                                                    \
      (TVENG_S, CK_BYTE_PTR a, CK_ULONG b, CK_BYTE_PTR c, CK_ULONG_PTR d), (SH, a, b, c, d))       \
    X(C_DecryptVerifyUpdate, decrypt_verify_update,                                                \
      (TVENG_S, CK_BYTE_PTR a, CK_ULONG b, CK_BYTE_PTR c, CK_ULONG_PTR d), (SH, a, b, c, d))       \
    X(C_GenerateKey, generate_key,                                                                 \
      (TVENG_S, CK_MECHANISM_PTR a, CK_ATTRIBUTE_PTR b, CK_ULONG c, CK_OBJECT_HANDLE_PTR d),       \
      (SH, a, b, c, d))                                                                            \
    X(C_GenerateKeyPair, generate_key_pair,                                                        \
      (TVENG_S, CK_MECHANISM_PTR a, CK_ATTRIBUTE_PTR b, CK_ULONG c, CK_ATTRIBUTE_PTR d,            \
       CK_ULONG e, CK_OBJECT_HANDLE_PTR f, CK_OBJECT_HANDLE_PTR g),                                \
      (SH, a, b, c, d, e, f, g))                                                                   \
    X(C_WrapKey, wrap_key,                                                                         \
      (TVENG_S, CK_MECHANISM_PTR a, CK_OBJECT_HANDLE b, CK_OBJECT_HANDLE c, CK_BYTE_PTR d,         \
       CK_ULONG_PTR e),                                                                            \
      (SH, a, b, c, d, e))                                                                         \
    X(C_UnwrapKey, unwrap_key,                                                                     \
      (TVENG_S, CK_MECHANISM_PTR a, CK_OBJECT_HANDLE b, CK_BYTE_PTR c, CK_ULONG d,                 \
       CK_ATTRIBUTE_PTR e, CK_ULONG f, CK_OBJECT_HANDLE_PTR g),                                    \
      (SH, a, b, c, d, e, f, g))                                                                   \
    X(C_DeriveKey, derive_key,                                                                     \
      (TVENG_S, CK_MECHANISM_PTR a, CK_OBJECT_HANDLE b, CK_ATTRIBUTE_PTR c, CK_ULONG d,            \
       CK_OBJECT_HANDLE_PTR e),                                                                    \
      (SH, a, b, c, d, e))                                                                         \
    X(C_SeedRandom, seed_random, (TVENG_S, CK_BYTE_PTR a, CK_ULONG b), (SH, a, b))                 \
    X(C_GenerateRandom, generate_random, (TVENG_S, CK_BYTE_PTR a, CK_ULONG b), (SH, a, b))         \
    X(C_GetFunctionStatus, get_function_status, (TVENG_S), (SH))                                   \
    X(C_CancelFunction, cancel_function, (TVENG_S), (SH))
