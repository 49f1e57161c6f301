# Hash throughput of tv_crypt beside libgcrypt and nettle: bench/hash_bench (not a test).
pkg_check_modules(TV_HASH_BENCH_PEERS IMPORTED_TARGET libgcrypt nettle)
if(TV_HASH_BENCH_PEERS_FOUND)
    tv_add_bench(hash_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/hash_bench.cpp
        LIBS tv_crypt PkgConfig::TV_HASH_BENCH_PEERS)
endif()
