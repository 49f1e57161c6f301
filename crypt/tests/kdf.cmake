# KDF_TREE and TLSTREE: RFC 7836 vectors, limits, and TLSTREE against libgcrypt's HMAC-Streebog.
pkg_check_modules(TV_KDF_GCRYPT REQUIRED IMPORTED_TARGET libgcrypt)
tv_add_gtest(tv_crypt_kdf_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/kdf_test.cpp
    LIBS tv_crypt PkgConfig::TV_KDF_GCRYPT LABELS peer tsan)
