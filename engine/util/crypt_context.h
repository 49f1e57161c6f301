// The process-wide tv_crypt context of the engine, made on first use between ENGINE_init and
// ENGINE_finish. Every software operation of the engine gets its context here.
#pragma once

#include <tv_crypt.h>

tv_crypt_ctx* tv_eng_get0_crypt();

namespace tveng {
// Called by engine_init / engine_finish.
int cryptGuardInit();
void cryptRelease();
}  // namespace tveng
