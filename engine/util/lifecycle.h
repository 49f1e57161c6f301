// Engine creation, init, finish and destroy, shared by the hosted loader (tv_eng_load_engine)
// and OpenSSL's dynamic loader (bind_engine).
#pragma once

#include <openssl/engine.h>

namespace tveng {

int engine_create(ENGINE* e, bool standalone);
ENGINE* boundEngine();

}  // namespace tveng
