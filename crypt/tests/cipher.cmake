# Block ciphers, modes and MACs: known answers from data files, behaviour tables, and the
# differential runs against libgcrypt and GnuTLS.
tv_add_gtest(tv_crypt_cipher_vectors_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/cipher_vectors_test.cpp ${CMAKE_CURRENT_LIST_DIR}/sbox_table_test.cpp
    LIBS tv_crypt LABELS unit)


pkg_check_modules(TV_GCRYPT REQUIRED IMPORTED_TARGET libgcrypt)
pkg_check_modules(TV_GNUTLS REQUIRED IMPORTED_TARGET gnutls)
tv_add_gtest(tv_crypt_cipher_peer_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/cipher_peer_test.cpp
    LIBS tv_crypt PkgConfig::TV_GCRYPT PkgConfig::TV_GNUTLS LABELS peer)
tv_add_gtest(tv_crypt_cipher_behaviour_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/cipher_behaviour_test.cpp
    LIBS tv_crypt LABELS unit)

# The demo command against GnuTLS.
tv_add_gtest(tv_crypt_cipher_cli_peer_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/cipher_cli_peer_test.cpp
    LIBS tv_crypt PkgConfig::TV_GNUTLS LABELS peer)
target_compile_definitions(tv_crypt_cipher_cli_peer_test PRIVATE TVCRYPT_PATH="$<TARGET_FILE:tvcrypt>")
add_dependencies(tv_crypt_cipher_cli_peer_test tvcrypt)

tv_add_gtest(tv_crypt_gf_mul_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/gf_mul_test.cpp LIBS tv_crypt LABELS unit)
