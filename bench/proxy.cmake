# The local proxy's benchmark: wrk through the proxy to an outside TLS upstream (nginx) next to
# stunnel and wrk straight at that upstream. Run: bench/proxy/run-proxy-bench.sh <build-dir>
if(TARGET host_connection_handler)
    add_executable(proxy_bench_host ${CMAKE_CURRENT_LIST_DIR}/proxy/bench-host.cpp)
    target_link_libraries(proxy_bench_host PRIVATE host_connection_handler tv_test_proxy)
endif()
