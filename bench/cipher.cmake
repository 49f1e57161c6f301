# Cipher and MAC throughput of tv_crypt beside libgcrypt and GnuTLS: bench/cipher_bench (not a test).
pkg_check_modules(TV_CIPHER_BENCH_PEERS IMPORTED_TARGET libgcrypt gnutls)
if(TV_CIPHER_BENCH_PEERS_FOUND)
    tv_add_bench(cipher_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/cipher_bench.cpp
        LIBS tv_crypt PkgConfig::TV_CIPHER_BENCH_PEERS)
endif()
