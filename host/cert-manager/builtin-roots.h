// The root certificates of the national GOST PKI built into the program, as PEM text, in the
// order the trust store adds them. Generated at build time from data/root-*.pem.
#pragma once

#include <cstddef>

struct BuiltinRoot {
    const char* pem;
    size_t length;
};

// The built-in roots in order; *count receives their number.
const BuiltinRoot* builtinRoots(size_t* count);
