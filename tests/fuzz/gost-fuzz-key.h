// A fixed GOST R 34.10-2012 (256) key and its self-signed certificate, made with GnuTLS's
// certtool for the fuzz targets only: the recipient whose envelopes the CMS fuzzers open. Test
// material, never used outside the fuzz targets.
#pragma once

namespace tvfuzz {

inline const char kFuzzGostKeyPem[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MEgCAQAwHwYIKoUDBwEBAQEwEwYHKoUDAgIjAQYIKoUDBwEBAgIEIgQgFipueOUG\n"
    "KNFkCkyMbjpL43/tkEykmOgk2ntdHY/nLvE=\n"
    "-----END PRIVATE KEY-----\n";

inline const char kFuzzGostCertPem[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBeTCCASagAwIBAgIUUzs4ItLnLRpb58jCelOQy7dQOmIwCgYIKoUDBwEBAwIw\n"
    "GTEXMBUGA1UEAxMOZnV6eiByZWNpcGllbnQwHhcNMjYxMjEzMTUxNTM4WhcNMzYx\n"
    "MjEwMTUxNTM4WjAZMRcwFQYDVQQDEw5mdXp6IHJlY2lwaWVudDBmMB8GCCqFAwcB\n"
    "AQEBMBMGByqFAwICIwEGCCqFAwcBAQICA0MABEA7rFFPzyEYtTHpiWiLfN1KcBDl\n"
    "qq0YhiodxaL86x12Js1CFeoBCcUjGKrSHlC+OBFTMq1gJB+3q9zq9iblMx+Joz8w\n"
    "PTAMBgNVHRMBAf8EAjAAMA4GA1UdDwEB/wQEAwIFoDAdBgNVHQ4EFgQUSrU+dHiJ\n"
    "4rVYaypJfBfbhvQQloQwCgYIKoUDBwEBAwIDQQCiaZDCOan7p39sC//B8y+snKRg\n"
    "a/PTMWSikTDs/z1Acg72kZ4s0Mp4jYIXsM/sUR35INA5yciC1vZoknSoXVYC\n"
    "-----END CERTIFICATE-----\n";

}  // namespace tvfuzz
