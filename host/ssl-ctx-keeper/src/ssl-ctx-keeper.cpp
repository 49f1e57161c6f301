// The keeper of the program: over the trust store, with the cipher list of the settings.
#include <cstdlib>
#include <cstring>

#include "cert-manager.h"
#include "ssl-ctx-keeper-impl.h"

std::string keeperCipherList() {
    std::string list = kKeeperCipherList;
    const char* setting = std::getenv(kIanaGostSuiteVariable);
    if (setting != nullptr && std::strcmp(setting, "1") == 0) {
        list += ":IANA-GOST2012-GOST8912-GOST8912";
    }
    return list;
}

template class SslCtxKeeperTemplate<CertManagerTemplate<CertManagerHelper>>;
