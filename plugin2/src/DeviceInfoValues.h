// The page's values of a device's records: the data formats, signature algorithms, features,
// mechanisms and PIN state as numbers, arrays and objects. Used by QuorvexImpl::getDeviceInfo.
#pragma once

#include "Pkcs11DeviceBase.h"
#include "variant.h"

namespace deviceinfo {

// 1 and then 16 when the bit set holds them (plain and SafeTouch formats).
FB::VariantList formats(int formats);
// Those of the GOST and RSA algorithm numbers 1, 2, 4, 8 that the device signs with.
FB::VariantList algorithms(const Pkcs11DeviceBase::Mechanisms& mechanisms);
FB::VariantMap features(const Pkcs11DeviceBase::Features& features);
FB::VariantMap mechanisms(const Pkcs11DeviceBase::Mechanisms& mechanisms);
FB::VariantMap pins(const Pkcs11DeviceBase::Pins& pins);

}  // namespace deviceinfo
