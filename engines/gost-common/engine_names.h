// OpenSSL's cipher and digest names of an engine's methods, entered and taken back the one way
// both GOST engines do it, so that they serve the same names side by side, loaded and released in
// any order. Used by tvengine's and tvgost's method lists.
#pragma once

// Enters the method (an EVP_CIPHER or EVP_MD, by nameType OBJ_NAME_TYPE_CIPHER_METH or
// OBJ_NAME_TYPE_MD_METH) under the short and long names of its NID, as EVP_add_cipher and
// EVP_add_digest do, and records it as the engine's for those names. 1, or 0 when OpenSSL could
// not take it.
int gost_engine_names_add(const char* engineId, int nameType, const void* method, int nid);

// Takes the method's names back before the engine frees it: a name that still leads to it leads
// afterwards to the method another engine, still loaded, recorded for that name, or to nothing. A
// name that leads elsewhere (another engine entered it since) is left alone.
void gost_engine_names_remove(const char* engineId, int nameType, const void* method, int nid);

// Whether an engine of this id has its names entered, that is whether a copy of it is loaded in
// the process, from this file or from another. OpenSSL refuses a second load of one file by
// itself; a copy from another path has records of its own to keep, so each engine refuses to bind
// while this holds: the copy's release would take back names the first one still serves.
bool gost_engine_names_held(const char* engineId);
