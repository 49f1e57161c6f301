// Libp11Wrapper: the core's one road to the token access library, one pure operation per library
// function with the same arguments and result. The process context hands it to devices, keys and
// certificates; tests put a mock behind it.
#pragma once

#include "Libp11Operations.h"
#include "libp11.h"

class Libp11Wrapper {
public:
    Libp11Wrapper() = default;
    Libp11Wrapper(const Libp11Wrapper&) = delete;
    Libp11Wrapper& operator=(const Libp11Wrapper&) = delete;
    virtual ~Libp11Wrapper() = default;

#define TV_DECLARE_OPERATION(Result, Name, Parameters, Arguments) \
    virtual Result Name Parameters const = 0;
    TV_LIBP11_OPERATIONS(TV_DECLARE_OPERATION)
#undef TV_DECLARE_OPERATION
};
