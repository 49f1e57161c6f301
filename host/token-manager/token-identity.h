// Token identity for the token manager: two token objects are the same token when serial number,
// model and manufacturer are equal, whatever slot or object holds them.
#pragma once

#include <cstddef>

#include "token-base.h"

bool tokenIdentityEqual(const TokenBase& a, const TokenBase& b);
// Combines the hashes of serial number, model and manufacturer, in this order, from seed 0.
std::size_t tokenIdentityHash(const TokenBase& token);
