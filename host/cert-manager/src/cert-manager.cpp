// CertManagerTemplate: construction and the logged, all-or-part update.
#include "cert-manager-impl.h"

template class CertManagerTemplate<CertManagerHelper>;
