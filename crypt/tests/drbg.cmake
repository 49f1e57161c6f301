# Masking DRBG and its plain Kuznyechik (also run under ThreadSanitizer).
tv_add_gtest(tv_crypt_drbg_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/drbg_test.cpp LIBS tv_crypt
    LABELS unit tsan)
