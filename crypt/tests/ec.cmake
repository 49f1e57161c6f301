# GOST curve family: known answers and API rules (unit), differential checks against libgcrypt,
# OpenSSL and nettle, and the tvcrypt demo's signatures checked by libgcrypt (peer).
tv_add_gtest(tv_crypt_ec_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ec_vectors_test.cpp ${CMAKE_CURRENT_LIST_DIR}/ec_api_test.cpp
    LIBS tv_crypt LABELS unit)
tv_add_gtest(tv_crypt_ec_peer_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ec_peer_test.cpp
    LIBS tv_crypt gcrypt OpenSSL::Crypto LABELS peer)
foreach(target tv_crypt_ec_test tv_crypt_ec_peer_test)
    target_compile_definitions(${target} PRIVATE TV_CRYPT_EC_TEST_DATA="${CMAKE_CURRENT_LIST_DIR}/data")
endforeach()
