// GOST base key operations (verify, key transport, derive).
#include "orig/gost_key_ops.h"

namespace tveng {

void fillGostBaseKeyOps(EngKeyOps& /*ops*/) {}

}  // namespace tveng
