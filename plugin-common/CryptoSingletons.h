// The process-wide objects of the PKI core that plug-in start-up makes once per process: the PIN
// cache, the token library interface and the one Crypto. Quorvex::setFSPath starts them, the
// scriptable objects read the Crypto, module de-initialisation releases them. Only the browser
// thread calls these.
#pragma once

#include <string>

class Crypto;

// The process context; null until a start-up succeeded.
Crypto* processCrypto();

// Makes the PIN cache (an EmptyPinCache when the user's folder or its lock cannot be set up,
// which takes no PIN change unless the user has no home folder at all) and then the Crypto over
// the module in pluginDirectory. std::bad_alloc and the Crypto's exception
// leave it, with no process context made; a later call tries again.
void startCryptoSingletons(const std::string& pluginDirectory);

// Deletes the process context and then the token library interface; the PIN cache stays.
void releaseCryptoSingletons();
