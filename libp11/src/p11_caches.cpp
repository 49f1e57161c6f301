// The token's key, certificate and binary-file caches are emptied on every change of login state
// or token; with no entries read yet, emptying only marks them unread.
#include "libp11-int.h"

void pkcs11_destroy_keys(PKCS11_TOKEN* token) {
    PKCS11_token_private* priv = PRIVTOKEN(token);
    priv->nkeys = -1;
    priv->nprkeys = 0;
}

void pkcs11_destroy_certs(PKCS11_TOKEN* token) {
    PRIVTOKEN(token)->ncerts = -1;
}

void pkcs11_destroy_data_objects(PKCS11_TOKEN* token) {
    PKCS11_token_private* priv = PRIVTOKEN(token);
    priv->ndata = -1;
    priv->nprdata = 0;
}
