// Failed engine settings.
#include "gost-common/setting_failures.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>

namespace engine_settings {

static_assert(std::is_trivially_destructible_v<SettingFailures>,
              "state reached at exit must outlive the library's static destructors");

// The view is copied into a string first because it need not end in a NUL. strdup gives the slot
// its own C string, which replaceLocked frees later. The copy is made before the lock is taken.
void SettingFailures::record(int slot, bool stopsStart, int reason, std::string_view detail) {
    const std::string text(detail);
    const std::lock_guard<std::mutex> guard(m_mutex);
    replaceLocked(slot, Failure{true, stopsStart, reason, strdup(text.c_str())});
}

void SettingFailures::clear(int slot) {
    const std::lock_guard<std::mutex> guard(m_mutex);
    replaceLocked(slot, Failure{});
}

// Every one of the kMaxSettings slots is cleared, freeing each stored detail.
void SettingFailures::forgetAll() {
    const std::lock_guard<std::mutex> guard(m_mutex);
    for (int slot = 0; slot < kMaxSettings; ++slot) {
        replaceLocked(slot, Failure{});
    }
}

namespace {

// Each ENGINE_get_default_* or *_engine lookup hands back a reference. It is finished here whether
// or not it names e.
bool holdsDefault(ENGINE* e, ENGINE* held) {
    const bool same = held == e;
    if (held != nullptr) {
        ENGINE_finish(held);
    }
    return same;
}

// Whether `e` is OpenSSL's default for one of the algorithms its method list `methods` names.
template <typename Methods, typename Selector>
bool holdsDefaultOfAny(ENGINE* e, Methods methods, Selector engineFor) {
    const int* nids = nullptr;
    // Under the ENGINE callback convention, a call with no output method fills nids and returns
    // how many the engine serves.
    const int count = methods != nullptr ? methods(e, nullptr, &nids, 0) : 0;
    for (int i = 0; i < count; ++i) {
        if (holdsDefault(e, engineFor(nids[i]))) {
            return true;
        }
    }
    return false;
}

// The kinds of method (ENGINE_METHOD_*) OpenSSL takes from `e` by default.
unsigned int defaultsHeldBy(ENGINE* e) {
    // One bit is added per kind that e holds. For example, an engine that is default for EC and
    // for one digest yields ENGINE_METHOD_EC | ENGINE_METHOD_DIGESTS.
    unsigned int held = 0;
    const auto note = [&held](bool holds, unsigned int kind) { held |= holds ? kind : 0; };
    note(holdsDefault(e, ENGINE_get_default_RSA()), ENGINE_METHOD_RSA);
    note(holdsDefault(e, ENGINE_get_default_DSA()), ENGINE_METHOD_DSA);
    note(holdsDefault(e, ENGINE_get_default_DH()), ENGINE_METHOD_DH);
    note(holdsDefault(e, ENGINE_get_default_EC()), ENGINE_METHOD_EC);
    note(holdsDefault(e, ENGINE_get_default_RAND()), ENGINE_METHOD_RAND);
    note(holdsDefaultOfAny(e, ENGINE_get_ciphers(e), ENGINE_get_cipher_engine),
         ENGINE_METHOD_CIPHERS);
    note(holdsDefaultOfAny(e, ENGINE_get_digests(e), ENGINE_get_digest_engine),
         ENGINE_METHOD_DIGESTS);
    note(holdsDefaultOfAny(e, ENGINE_get_pkey_meths(e), ENGINE_get_pkey_meth_engine),
         ENGINE_METHOD_PKEY_METHS);
    note(holdsDefaultOfAny(e, ENGINE_get_pkey_asn1_meths(e), ENGINE_get_pkey_asn1_meth_engine),
         ENGINE_METHOD_PKEY_ASN1_METHS);
    return held;
}

}  // namespace

bool SettingFailures::stopStarted(ENGINE* e, int slot, int reason, std::string_view detail) {
    // Each default the engine holds keeps a reference that started it; the last one let go
    // finishes it. OpenSSL's configuration loader holds none and skips the rest of the section.
    // A program that holds the engine itself has the failed command's error: its defaults stay.
    const unsigned int held = defaultsHeldBy(e);
    // The held defaults are read before unregistering, because unregistering drops them and they
    // could no longer be found.
    ENGINE_unregister_RAND(e);
    ENGINE_unregister_RSA(e);
    ENGINE_unregister_DSA(e);
    ENGINE_unregister_DH(e);
    ENGINE_unregister_EC(e);
    ENGINE_unregister_ciphers(e);
    ENGINE_unregister_digests(e);
    ENGINE_unregister_pkey_asn1_meths(e);
    ENGINE_unregister_pkey_meths(e);
    // When started() is false, the failure is recorded as one that stops start, and true tells the
    // caller so.
    if (!started()) {
        record(slot, true, reason, std::string(detail) + " (given to the started engine)");
        return true;
    }
    // Otherwise the defaults held before are set again, since the unregistering above removed
    // them.
    if (held != 0) {
        ENGINE_set_default(e, held);
    }
    return false;
}

bool SettingFailures::raise(int slot, const char* file, int line, const char* function) {
    const std::lock_guard<std::mutex> guard(m_mutex);
    // An out-of-range slot raises nothing and gives false.
    return slot >= 0 && slot < kMaxSettings && raiseLocked(m_failures[slot], file, line, function);
}

bool SettingFailures::raiseStartFailures(std::initializer_list<int> order, const char* file,
                                         int line, const char* function) {
    const std::lock_guard<std::mutex> guard(m_mutex);
    bool raised = false;
    for (const int slot : order) {
        if (slot >= 0 && slot < kMaxSettings && m_failures[slot].stopsStart) {
            // raiseLocked is placed before the || so that every failing slot is raised in the
            // given order, not only the first one.
            raised = raiseLocked(m_failures[slot], file, line, function) || raised;
        }
    }
    return raised;
}

bool SettingFailures::raiseLocked(const Failure& failure, const char* file, int line,
                                  const char* function) {
    if (!failure.failed) {
        return false;
    }
    m_raise(failure.reason, failure.detail, file, line, function);
    return true;
}

// replaceLocked takes ownership of next.detail. For a bad slot the detail is freed at once;
// otherwise the slot's old detail is freed and the new one kept. Every caller shown takes m_mutex
// first.
void SettingFailures::replaceLocked(int slot, Failure next) {
    if (slot < 0 || slot >= kMaxSettings) {
        std::free(next.detail);
        return;
    }
    std::free(m_failures[slot].detail);
    m_failures[slot] = next;
}

}  // namespace engine_settings
