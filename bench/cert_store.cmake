# The system certificate store "ROOT" over a CA folder of 144 roots: a listing, and a page's
# listing followed by every certificate by its handle (bench/cert_store_bench, not a test).
tv_add_bench(cert_store_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/cert_store_bench.cpp
    LIBS pki_core_internal fb tv_openssl_handles)
