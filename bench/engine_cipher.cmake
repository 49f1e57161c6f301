# EVP throughput of the engine's TLS ciphers beside the same ciphers through tv_crypt directly:
# bench/engine_cipher_bench (not a test).
tv_add_bench(engine_cipher_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_cipher_bench.cpp
    LIBS tvengine_core tv_crypt tv_openssl_legacy_api)
