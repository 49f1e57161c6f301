// The engine's one tv_crypt context, made on first use with OpenSSL's random generator.
#pragma once

#include "tv_crypt.h"

tv_crypt_ctx* gost_crypt_ctx();
