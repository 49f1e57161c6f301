// The object identifiers and string rules the system's certificates, requests and signed
// attributes use, registered in OpenSSL by the process context. OpenSSL 3 knows several of them
// already (INN, OGRN, SNILS, subjectSignTool, ...) under its own names; those are kept.
#pragma once

// Registers every object and the string rules of the numeric and FSS attributes. An object
// OpenSSL (or an earlier context of the process) already has is accepted. False, with OpenSSL's
// error left queued, on any other failure; the caller undoes the string rules
// (ASN1_STRING_TABLE_cleanup).
bool registerProgramObjects();
