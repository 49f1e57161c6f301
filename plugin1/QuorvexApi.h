// plugin1::QuorvexApi: npQuorvex's scriptable object over plug-in 1's QuorvexImpl, made by the
// plug-in instance when the page asks for it. The template itself is in QuorvexApiTemplate.h.
#pragma once

#include "plugin1/QuorvexApiTemplate.h"
#include "plugin1/QuorvexImpl.h"

namespace plugin1 {

using QuorvexApi = QuorvexApiTemplate<QuorvexImpl>;
extern template class QuorvexApiTemplate<QuorvexImpl>;

}  // namespace plugin1
