// Libp11Implementation: the Libp11Wrapper that forwards every operation to the token access
// library unchanged; one per process, made at plug-in start-up and released after the Crypto
// context that uses it.
#pragma once

#include "Libp11Wrapper.h"

class Libp11Implementation final : public Libp11Wrapper {
public:
    // The process-wide instance, made on first use (again after release()).
    static Libp11Implementation* instance();
    // Deletes the process-wide instance (module de-initialisation).
    static void release();

#define TV_DECLARE_FORWARD(Result, Name, Parameters, Arguments) \
    Result Name Parameters const override;
    TV_LIBP11_OPERATIONS(TV_DECLARE_FORWARD)
#undef TV_DECLARE_FORWARD
};
