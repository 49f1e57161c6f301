# Both engines through EVP beside libgcrypt, nettle and GnuTLS: bench/gost_peer_bench (not a test).
pkg_check_modules(TV_GOST_PEER_BENCH IMPORTED_TARGET libgcrypt nettle gnutls)
if(TV_GOST_PEER_BENCH_FOUND AND TARGET tvgost_module AND TARGET tvengine)
    tv_add_bench(gost_peer_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/gost_peer_bench.cpp
        LIBS OpenSSL::Crypto tv_openssl_legacy_api PkgConfig::TV_GOST_PEER_BENCH)
    if(TARGET gost_peer_bench)
        target_compile_definitions(gost_peer_bench PRIVATE
            TVGOST_MODULE="$<TARGET_FILE:tvgost_module>" TVENGINE_MODULE="$<TARGET_FILE:tvengine>")
        add_dependencies(gost_peer_bench tvgost_module tvengine)
    endif()
endif()
