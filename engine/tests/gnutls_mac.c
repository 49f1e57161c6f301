/* Test oracle: GnuTLS's MAC of a file, as lower-case hex.
   usage: gnutls_mac imit|magma|kuznyechik HEXKEY FILE */
#include <gnutls/crypto.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tv/standard_descriptors.h"

/* Exit status 2 for bad arguments or an unopenable file, 1 when GnuTLS refuses the MAC, 0 after
   printing it. */
int main(int argc, char** argv) {
    tv_open_standard_descriptors();
    if (argc != 4) {
        return 2;
    }
    /* Any first argument other than imit or magma selects Kuznyechik OMAC. */
    gnutls_mac_algorithm_t alg = strcmp(argv[1], "imit") == 0    ? GNUTLS_MAC_GOST28147_TC26Z_IMIT
                                 : strcmp(argv[1], "magma") == 0 ? GNUTLS_MAC_MAGMA_OMAC
                                                                 : GNUTLS_MAC_KUZNYECHIK_OMAC;
    unsigned char key[32];
    /* The key must be exactly 64 hex digits, read two at a time into 32 bytes. */
    if (strlen(argv[2]) != 64) {
        return 2;
    }
    for (int i = 0; i < 32; ++i) {
        unsigned int byte = 0;
        sscanf(argv[2] + 2 * i, "%2x", &byte);
        key[i] = (unsigned char)byte;
    }
    FILE* f = fopen(argv[3], "rb");
    if (f == NULL) {
        return 2;
    }
    /* Reads at most 1 MiB of the file. */
    static unsigned char data[1 << 20];
    const size_t n = fread(data, 1, sizeof data, f);
    fclose(f);
    unsigned char out[16];
    if (gnutls_hmac_fast(alg, key, sizeof key, data, n, out) != 0) {
        return 1;
    }
    /* Prints gnutls_hmac_get_len bytes of the 16-byte buffer as hex. */
    for (unsigned i = 0; i < gnutls_hmac_get_len(alg); ++i) {
        printf("%02x", out[i]);
    }
    printf("\n");
    return 0;
}
