/*
 * Instantiates QuorvexApiTemplate over QuorvexImpl once, in this unit.
 */
#include "plugin1/QuorvexApi.h"

namespace plugin1 {

template class QuorvexApiTemplate<QuorvexImpl>;

}  // namespace plugin1
