// Key operations of the GOST R 34.10 key types; the operations themselves come with the
// software and token signing code.
#include "gost_sign_pmeth.h"

void gost_sign_register_pmeth(EVP_PKEY_METHOD*) {}
