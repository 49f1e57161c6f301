// Staged conversion of page values: a page object becomes a VariantMap and a page array a
// VariantList, read on the browser thread through the host's event queue. An already converted
// container gives a promise resolved at once; any other value fails at once (bad_variant_cast).
// Used by the operations that read nested options.
#pragma once

#include "Deferred.h"
#include "variant.h"

namespace FB {

Promise<VariantMap> convertToMap(const variant& value);
Promise<VariantList> convertToList(const variant& value);

}  // namespace FB
