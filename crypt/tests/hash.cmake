# Hash family: published vectors and conventions (unit), differential checks against libgcrypt and
# nettle (peer).
tv_add_gtest(tv_crypt_hash_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hash_test.cpp LIBS tv_crypt)

pkg_check_modules(TV_HASH_ORACLES REQUIRED IMPORTED_TARGET libgcrypt nettle)
tv_add_gtest(tv_crypt_hash_peer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hash_peer_test.cpp
    LIBS tv_crypt PkgConfig::TV_HASH_ORACLES LABELS peer)

# tvcrypt digest prints what rhash prints.
tv_add_script_test(tvcrypt_digest_rhash_test
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/digest_rhash_test.sh $<TARGET_FILE:tvcrypt> LABELS peer)
