// The GOST engine "tvgost": binding into OpenSSL (statically in the plug-ins, or as a dynamic
// engine), selectors and destruction.
#pragma once

#include <openssl/engine.h>

extern const char* const kGostEngineId;    // "tvgost"
extern const char* const kGostEngineName;  // "Tavinel GOST engine"

int bind_tvgost(ENGINE* e, const char* id);
int ENGINE_load_tvgost();
