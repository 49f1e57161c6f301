# Key wrap (RFC 4357) and KExp15/KImp15 against compositions of libgcrypt and GnuTLS primitives.
pkg_check_modules(TV_WRAP_PEERS REQUIRED IMPORTED_TARGET libgcrypt gnutls)
tv_add_gtest(tv_crypt_wrap_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/wrap_test.cpp
    LIBS tv_crypt PkgConfig::TV_WRAP_PEERS LABELS peer)
