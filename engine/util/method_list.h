// The engine's own EVP methods of one kind (ciphers or digests) with their NIDs: the ENGINE
// selector's lookup, entering them into and taking them back from OpenSSL's name table (the way
// tvgost does too, gost-common/engine_names.h), and freeing them. Used by crypto/ciphers.cpp and
// crypto/digests.cpp.
#pragma once

#include <openssl/err.h>

#include "gost-common/engine_names.h"
#include "util/errors.h"

namespace tveng {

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

    // The method of a NID, or null.
    Method* find(int nid) const {
        for (int i = 0; i < count; ++i) {
            if (nids[i] == nid) {
                return methods[i];
            }
        }
        return nullptr;
    }

    // The ENGINE selector: the NID list (method NULL), or the method of one NID.
    int select(const Method** method, const int** nidList, int nid) const {
        if (method == nullptr) {
            *nidList = nids;
            return count;
        }
        if (Method* found = find(nid)) {
            *method = found;
            return 1;
        }
        *method = nullptr;
        TVENG_ERR(ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }

    // Enters every method under its names (OBJ_NAME_TYPE_CIPHER_METH or _MD_METH) as the
    // engine's; on a failure the names entered so far are taken back.
    int addAll(const char* engineId, int nameType) const {
        for (int i = 0; i < count; ++i) {
            if (gost_engine_names_add(engineId, nameType, methods[i], nids[i]) != 1) {
                for (int j = 0; j < i; ++j) {
                    gost_engine_names_remove(engineId, nameType, methods[j], nids[j]);
                }
                return 0;
            }
        }
        return 1;
    }

    // Takes back every name that still leads to one of the methods; another engine's method takes
    // over a name it serves too.
    void removeAll(const char* engineId, int nameType) const {
        for (int i = 0; i < count; ++i) {
            gost_engine_names_remove(engineId, nameType, methods[i], nids[i]);
        }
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
