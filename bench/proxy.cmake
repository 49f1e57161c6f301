# The local proxy's benchmark: wrk through the proxy to a local TLS upstream next to wrk straight
# at that upstream. Run: bench/proxy/run-proxy-bench.sh <build-dir>
if(TARGET host_connection_handler)
    add_executable(proxy_bench_host ${CMAKE_CURRENT_LIST_DIR}/proxy/bench-host.cpp)
    target_link_libraries(proxy_bench_host PRIVATE host_connection_handler tv_test_proxy)
    add_executable(proxy_bench_upstream ${CMAKE_CURRENT_LIST_DIR}/proxy/bench-upstream.cpp)
    target_link_libraries(proxy_bench_upstream PRIVATE tv_test_proxy)
endif()
