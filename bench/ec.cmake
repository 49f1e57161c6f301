# GOST signatures and VKO: tv_crypt beside libgcrypt and nettle, with ratios printed at the end.
tv_add_bench(bench_ec SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_ec.cpp LIBS tv_crypt gcrypt nettle hogweed gmp)
