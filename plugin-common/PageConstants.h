// The page's 87 named numbers (CERT_CATEGORY_USER, HASH_TYPE_SHA256, ...), registered as
// read-only attributes. Both plug-ins' scriptable objects register the same set.
#pragma once

#include "JSAPIAuto.h"

void registerPageConstants(FB::JSAPIAuto& object);
