tv_add_gtest(tv_crypt_context_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/context_test.cpp LIBS tv_crypt)
