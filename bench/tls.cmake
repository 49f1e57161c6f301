# GOST TLS 1.2 bulk throughput (suite 0xC102): libssl with tvengine next to GnuTLS, in one process
# (build/bench/tls_bench), and through openssl s_server/s_client -engine with those figures beside
# it (bench/tls/run-tls-cli-bench.sh <build-dir> [MiB], as root). Both need certtool; not tests.
pkg_check_modules(TV_TLS_BENCH_GNUTLS IMPORTED_TARGET gnutls)
if(TV_TLS_BENCH_GNUTLS_FOUND AND TARGET tvengine)
    tv_add_bench(tls_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/tls_bench.cpp
        LIBS tv_openssl_ssl_handles PkgConfig::TV_TLS_BENCH_GNUTLS)
    if(TARGET tls_bench)
        target_compile_definitions(tls_bench PRIVATE TV_ENGINE_PATH="$<TARGET_FILE:tvengine>"
            TV_TLS_PKI_SCRIPT="${PROJECT_SOURCE_DIR}/tests/support/make-gost-pki.sh")
        add_dependencies(tls_bench tvengine)
    endif()
endif()
