// The module of libnpTavinelPlugin.so: its one plug-in factory, which the C entry asks for
// instances.
#include "PluginFactory.h"

namespace FB {

FactoryBasePtr getFactoryInstance() {
    static const FactoryBasePtr factory = std::make_shared<PluginFactory>();
    return factory;
}

}  // namespace FB
