// Key operation methods: the MAC types' operations, and for the GOST R 34.10 types the context
// data that their key operations build on.
#include "gost_pmeth.h"

#include <openssl/obj_mac.h>

#include "gost_mac_key.h"
#include "gost_sign_pmeth.h"

int register_pmeth_gost(int nid, EVP_PKEY_METHOD** pmeth, int flags) {
    *pmeth = EVP_PKEY_meth_new(nid, flags);
    if (*pmeth == nullptr) {
        return 0;
    }
    if (nid == NID_id_Gost28147_89_MAC || nid == NID_gost_mac_12) {
        gost_mac_register_pmeth(*pmeth);
    } else {
        gost_sign_register_pmeth(*pmeth);
    }
    return 1;
}
