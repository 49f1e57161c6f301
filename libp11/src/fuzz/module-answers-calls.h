// The callers of a PKCS#11 module that the module-answers fuzz target drives over its stand-in
// module: the token access library, the tvgost engine's token paths, tvengine's session objects,
// dealers, standalone device list and key search, and the host's wrapper and TLS profile list. Each
// runs every call of its part whose answer carries a length or a count, and says whether everything
// came out as a sound module's token holds it (labels, values, signatures, digests, derived keys),
// which must hold when no answer lied.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <utility>

#include "stand-in-module.h"

// Once per process, before the first input: what the stages need made in advance.
void prepareModuleCalls();

bool callsTokenLibrary(StandInModule& module);
bool callsTvgost(StandInModule& module);
bool callsTvengine(StandInModule& module);
bool callsHostWrapper(StandInModule& module);
// tvengine's device list of standalone mode (the slots with a token and their information).
bool callsTvengineDevices(StandInModule& module);
// tvengine's key search of standalone mode: keys by label and id, none and several. A count past
// the search's room is refused whatever the input (it aborts otherwise).
bool callsTvengineKeySearch(StandInModule& module);
// The host token's TLS profile list, read and handed back.
bool callsHostTlsProfile(StandInModule& module);

// What the calls share: a fixed input and the outputs the stand-in answers for it.
namespace fuzzcalls {

using Bytes = StandInModule::Bytes;

inline Bytes filled(size_t size, unsigned char byte) {
    return Bytes(size, byte);
}

// One operation of a caller: it may not succeed over an answer that no sound caller takes (the
// stand-in's override marks them). True when it succeeded.
template <typename Operation>
bool succeeds(StandInModule& module, const char* name, Operation operation) {
    module.clearUnsound();
    const bool done = operation();
    if (done && module.unsound() != nullptr) {
        std::fprintf(stderr, "%s succeeded over %s\n", name, module.unsound());
        std::abort();
    }
    module.clearUnsound();
    return done;
}

// A program's one check of the module's lists as seen from outside: it refused them exactly when
// they lack an entry of its sets (standard ones, then the vendor's).
inline void checkedLists(const StandInModule& module, const char* program, bool refused,
                         std::initializer_list<tv::p11::Entries> standard,
                         std::initializer_list<tv::p11::Entries> vendor = {}) {
    bool lacking = false;
    for (const tv::p11::Entries& set : standard) {
        lacking = lacking || module.lacks(set, false);
    }
    for (const tv::p11::Entries& set : vendor) {
        lacking = lacking || module.lacks(set, true);
    }
    if (refused != lacking) {
        std::fprintf(stderr, "%s %s lists that %s\n", program, refused ? "refused" : "took",
                     lacking ? "lack an entry it calls" : "are whole");
        std::abort();
    }
}

// The VKO block of the 2012 key agreement for a peer value and UKM (KDF none), as the token
// receives it, and so the bytes its derived key is made from.
Bytes vkoBlock(const Bytes& peer, const Bytes& ukm);

}  // namespace fuzzcalls
