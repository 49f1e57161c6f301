// The module of libnpQuorvex.so: its one plug-in factory, which the C entry asks for instances.
#include "plugin1/PluginFactory.h"

namespace FB {

FactoryBasePtr getFactoryInstance() {
    static const FactoryBasePtr factory = std::make_shared<plugin1::PluginFactory>();
    return factory;
}

}  // namespace FB
