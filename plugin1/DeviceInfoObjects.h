// plugin1: the page values of getDeviceInfo's record kinds (formats, features, algorithms,
// supported mechanisms, PIN information), built from the core's device records. Used by
// QuorvexImpl::getDeviceInfo; pure functions, so they are tested without a token.
#pragma once

#include "Pkcs11DeviceBase.h"
#include "variant.h"

namespace plugin1 {

// [1] when the format bit 1 is set, then 16 when the bit 16 is set.
FB::VariantList formatsList(int formats);

// "journal", "sm", "flashDrive", "rtc", "confirmation", "externalAuth", "customPin",
// "vendorModelName", "pin2" and "visualization" (always false) as booleans, "bio" and "smType"
// as numbers, "interfaces" as the INTERFACE_TYPE_ values that share a bit with the mask.
FB::VariantMap featuresObject(const Pkcs11DeviceBase::Features& features);

// The GOST R 34.10-2001, 34.10-2012 256/512 and RSA values (1, 2, 4, 8) that share a bit with
// the supported signature mask, in that order.
FB::VariantList algorithmsList(const Pkcs11DeviceBase::Mechanisms& mechanisms);

// "hash", "sign", "cipher" and "keyExchange", each {"software": [...], "hardware": [...]}.
FB::VariantMap mechanismsObject(const Pkcs11DeviceBase::Mechanisms& mechanisms);

// "isPinCached", "isPinDefault", "isAdminPinDefault", "canUserChangeUserPin",
// "canAdminChangeUserPin" as booleans and "retriesLeft" as a number.
FB::VariantMap pinsObject(const Pkcs11DeviceBase::Pins& pins);

}  // namespace plugin1
