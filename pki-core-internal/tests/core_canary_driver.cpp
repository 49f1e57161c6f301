// Drives the core's PIN operations over the module named by TVPLUGIN_PKCS11_MODULE with the PINs
// of CANARY_USER_PIN, CANARY_SO_PIN and CANARY_WRONG_PIN, printing every outcome with the full
// error information, for the secret canary to search. usage: core_canary_driver CACHE_FOLDER
#include <boost/exception/diagnostic_information.hpp>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>

#include "Crypto.h"
#include "Libp11Implementation.h"
#include "PinCache.h"
#include "QuorvexCore.h"
#include "tv/standard_descriptors.h"

namespace {

// Runs a fixed sequence of QuorvexCore PIN, key and token operations on slot 0, in two Crypto
// contexts that share one PinCache kept in the folder given as the only argument. Each step prints
// "ok" on stdout or boost's full diagnostic information on stderr. The PINs come from the
// environment, and a missing variable becomes an empty string. The order matters: the first
// context saves the PIN to the cache and generates the "canary" key, the second starts from that
// cached state, and each PIN change is undone by the next step.
std::string fromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// Catches every exception so one failing step never stops the later ones. The process therefore
// returns 0 whatever the outcomes.
void step(const char* what, const std::function<void()>& call) {
    try {
        call();
        std::cout << what << ": ok" << std::endl;
    } catch (...) {
        std::cerr << what << ": " << boost::current_exception_diagnostic_information() << std::endl;
    }
}

}  // namespace

int main(int argc, char** argv) {
    tv_open_standard_descriptors();
    if (argc != 2) {
        std::cerr << "usage: core_canary_driver CACHE_FOLDER" << std::endl;
        return 2;
    }
    const std::string user = fromEnvironment("CANARY_USER_PIN");
    const std::string admin = fromEnvironment("CANARY_SO_PIN");
    const std::string wrong = fromEnvironment("CANARY_WRONG_PIN");
    // The reversed user PIN serves as a second PIN to change to and back from. For a palindromic
    // PIN, both changes keep the same value.
    std::string reversed(user.rbegin(), user.rend());
    // Both contexts are built over this one cache object, so the second context sees whatever the
    // first one stored.
    PinCache cache(argv[1], "tvplugin-pcache-canary");
    {
        Crypto crypto(Libp11Implementation::instance(), &cache, "/nonexistent");
        QuorvexCore core(&crypto);
        step("enumerate", [&] { core.enumerateDevices(); });
        step("wrong login", [&] { core.login(0, wrong); });
        step("login", [&] { core.login(0, user); });
        step("login twice", [&] { core.login(0, user); });
        step("save PIN", [&] { core.savePin(0); });
        step("change PIN", [&] { core.changePin(0, user, reversed); });
        step("change PIN back", [&] { core.changePin(0, reversed, user); });
        step("key", [&] {
            core.generateKeyPair(0, std::string("A"), "canary", {},
                                 Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256, 512, {},
                                 {});
        });
        // at(0) throws when no key labelled "canary" exists, and step reports that like any other
        // failure.
        step("journal", [&] { core.journal(0, core.enumerateKeys(0, "canary").at(0)); });
        step("wrong change", [&] { core.changePin(0, wrong, reversed); });
    }
    {
        // The next context logs in from the cache.
        Crypto crypto(Libp11Implementation::instance(), &cache, "/nonexistent");
        QuorvexCore core(&crypto);
        step("enumerate cached", [&] { core.enumerateDevices(); });
        step("login cached", [&] { core.login(0, user); });
        step("remove PIN", [&] { core.removePin(0); });
        step("init PIN logged out", [&] { core.initPin(0, admin, user); });
        step("wrong unblock", [&] { core.unblockUserPin(0, wrong); });
        step("unblock", [&] { core.unblockUserPin(0, admin); });
        step("format", [&] {
            core.formatToken(0, {{"adminPin", admin}, {"newUserPin", user}, {"label", "canary"}});
        });
        step("wrong format", [&] {
            core.formatToken(0, {{"adminPin", wrong}, {"newUserPin", user}});
        });
    }
    return 0;
}
