// The page's description of a certificate (CertFields) made from a certificate object, for the
// core's two certificate-parsing operations.
#pragma once

#include "CertFields.h"
#include "CertificateBase.h"

CertFields certificateFields(const CertificateBase& certificate);
