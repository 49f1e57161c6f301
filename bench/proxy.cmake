# The local proxy's benchmark: wrk through the proxy to an outside TLS upstream (nginx) next to
# stunnel and wrk straight at that upstream. Run: bench/proxy/run-proxy-bench.sh <build-dir>
if(TARGET host_connection_handler)
    add_executable(proxy_bench_host ${CMAKE_CURRENT_LIST_DIR}/proxy/bench-host.cpp)
    target_link_libraries(proxy_bench_host PRIVATE host_connection_handler host_ssl_ctx_keeper
                                                   host_cert_manager tvengine_core tv_test_proxy
                                                   tv_openssl_legacy_api)
    # The direct GOST TLS client of the benchmark (wrk has no GOST), used on both GOST columns.
    add_executable(proxy_bench_gost_load ${CMAKE_CURRENT_LIST_DIR}/proxy/gost-load.cpp)
    target_link_libraries(proxy_bench_gost_load PRIVATE tvengine_core tv_openssl_legacy_api
                                                        tv_test_loopback OpenSSL::SSL OpenSSL::Crypto
                                                        Threads::Threads)
    # The browser's latency while peers without the secret flood the proxy.
    add_executable(proxy_bench_flood ${CMAKE_CURRENT_LIST_DIR}/proxy/flood-load.cpp)
    target_link_libraries(proxy_bench_flood PRIVATE tv_test_loopback Threads::Threads)
endif()
