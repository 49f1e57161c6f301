// What a device hands the token library to generate a GOST key pair: the DER parameter-set
// identifier chosen by its page name, and the PKCS#11 dates of a key's usage period.
#pragma once

#include <boost/optional.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "Pkcs11DeviceBase.h"
#include "libp11.h"

// DER of the parameter set's object identifier for a GOST algorithm (1, 2 or 4);
// BadParamsException for another algorithm or a name the algorithm does not take.
std::vector<unsigned char> getOidByParams(const std::string& name,
                                          Pkcs11DeviceBase::PublicKeyAlgorithm algorithm);

// "YYYYMMDD" of a whole day between 1970-01-01 and 9999-12-31, "00000000" for no date;
// PrivateKeyUsagePeriodValueNotSupportedException for any other time.
PKCS11_date_st createPKCS11Date(const boost::optional<int64_t>& time);

// DER of the digest parameter sets GOST R 34.10-2012 keys are generated with.
extern const std::vector<unsigned char> kGost3411_2012_256ParamsDer;
extern const std::vector<unsigned char> kGost3411_2012_512ParamsDer;
