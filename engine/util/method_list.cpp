// Name removal for the engine's method lists.
#include "util/method_list.h"

#include <openssl/objects.h>

#include <cstring>

namespace tveng {

// Removes both the long and the short name of the NID from the OBJ_NAME table of nameType. The
// short name is skipped when it equals the long one, so one name is not removed twice. Returns 1
// only if every removal tried succeeded; a NID without names gives 1.
int removeObjectNames(int nid, int nameType) {
    int ok = 1;
    const char* ln = OBJ_nid2ln(nid);
    const char* sn = OBJ_nid2sn(nid);
    if (ln != nullptr && OBJ_NAME_remove(ln, nameType) != 1) {
        ok = 0;
    }
    if (sn != nullptr && (ln == nullptr || std::strcmp(ln, sn) != 0) &&
        OBJ_NAME_remove(sn, nameType) != 1) {
        ok = 0;
    }
    return ok;
}

}  // namespace tveng
