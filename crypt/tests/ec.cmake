# GOST curve family: known answers and API rules (unit), concurrent readers of a key (unit, tsan),
# differential checks against libgcrypt, OpenSSL and nettle, and the tvcrypt demo's signatures
# checked by libgcrypt (peer).
tv_add_gtest(tv_crypt_ec_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ec_vectors_test.cpp ${CMAKE_CURRENT_LIST_DIR}/ec_api_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/ec_vko_test.cpp ${CMAKE_CURRENT_LIST_DIR}/ec_arith_test.cpp
    LIBS tv_crypt LABELS unit)
tv_add_gtest(tv_crypt_ec_concurrency_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ec_concurrency_test.cpp LIBS tv_crypt LABELS unit tsan)
tv_add_gtest(tv_crypt_ec_peer_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ec_peer_test.cpp
    LIBS tv_crypt gcrypt tv_openssl_handles hogweed nettle gmp LABELS peer)
tv_add_gtest(tv_crypt_ec_tvcrypt_peer_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ec_tvcrypt_peer_test.cpp LIBS tv_crypt gcrypt tv_test_folder
    LABELS peer)
target_compile_definitions(tv_crypt_ec_tvcrypt_peer_test PRIVATE TVCRYPT_PATH="$<TARGET_FILE:tvcrypt>")
add_dependencies(tv_crypt_ec_tvcrypt_peer_test tvcrypt)

foreach(target tv_crypt_ec_test tv_crypt_ec_concurrency_test tv_crypt_ec_peer_test tv_crypt_ec_tvcrypt_peer_test)
    target_compile_definitions(${target} PRIVATE TV_CRYPT_EC_TEST_DATA="${CMAKE_CURRENT_LIST_DIR}/data")
endforeach()
