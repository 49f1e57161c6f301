// The engine's own EVP methods of one kind (ciphers or digests) with their NIDs: the ENGINE
// selector's lookup, entering them into and removing them from OpenSSL's name table, and freeing
// them. Used by crypto/ciphers.cpp and crypto/digests.cpp.
#pragma once

#include <openssl/err.h>

#include "util/errors.h"

namespace tveng {

// Removes the long and the short name of the NID from OpenSSL's name table `nameType`: 1 when
// each was there.
int removeObjectNames(int nid, int nameType);

// Plain arrays and no destructor: OpenSSL may destroy the engine at exit, after static
// destructors have run.
template <class Method, int Capacity>
struct MethodList {
    Method* methods[Capacity];
    int nids[Capacity];
    int count;

    void push(Method* method, int nid) {
        methods[count] = method;
        nids[count] = nid;
        ++count;
    }

    // The ENGINE selector: the NID list (method NULL), or the method of one NID.
    int select(const Method** method, const int** nidList, int nid) const {
        if (method == nullptr) {
            *nidList = nids;
            return count;
        }
        for (int i = 0; i < count; ++i) {
            if (nids[i] == nid) {
                *method = methods[i];
                return 1;
            }
        }
        *method = nullptr;
        TVENG_ERR(ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }

    // Enters every method with `add` (EVP_add_cipher, EVP_add_digest); on a failure the names
    // entered so far are removed again.
    int addAll(int (*add)(const Method*), int nameType) const {
        for (int i = 0; i < count; ++i) {
            if (add(methods[i]) != 1) {
                for (int j = 0; j < i; ++j) {
                    removeObjectNames(nids[j], nameType);
                }
                return 0;
            }
        }
        return 1;
    }

    int removeAll(int nameType) const {
        int ok = 1;
        for (int i = 0; i < count; ++i) {
            ok &= removeObjectNames(nids[i], nameType);
        }
        return ok;
    }

    void freeAll(void (*freeMethod)(Method*)) {
        for (int i = 0; i < count; ++i) {
            freeMethod(methods[i]);
            methods[i] = nullptr;
        }
        count = 0;
    }
};

}  // namespace tveng
