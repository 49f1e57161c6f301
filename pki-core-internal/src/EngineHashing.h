// The GOST engine's hashing on the token, for one core operation: it hashes on the token (through
// the session the operation set) only while the operation that asked for it runs, and in software
// again once it ends, however it ends, so that no later operation hashes through a session it did
// not set up, of a token that may be gone since.
#pragma once

#include "CryptoBase.h"

class EngineHashing {
public:
    EngineHashing(CryptoBase& crypto, bool onToken) : m_crypto(crypto) {
        m_crypto.setEngineHashType(onToken);
    }
    ~EngineHashing() { m_crypto.setEngineHashType(false); }

    EngineHashing(const EngineHashing&) = delete;
    EngineHashing& operator=(const EngineHashing&) = delete;

private:
    CryptoBase& m_crypto;
};
