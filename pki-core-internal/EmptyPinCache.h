// EmptyPinCache: the cache that remembers nothing, used when the PIN cache cannot be set up.
#pragma once

#include "PinCacheBase.h"

class EmptyPinCache final : public PinCacheBase {
public:
    // Why the process has no cache.
    enum class Reason {
        // The user has no home folder: no process of the user can keep a cache, so none keeps a
        // copy of a PIN that a change here would leave stale without a record.
        noPlace,
        // The user's cache has its place but could not be opened (its folder or lock another
        // user's, a file where its folder belongs): other processes may share it, and a PIN
        // change here would leave their copies stale, so none is made.
        unusable,
    };

    explicit EmptyPinCache(Reason reason = Reason::noPlace);

    // Throws CannotSavePinInCacheException.
    void save(const std::string& id, const tv::SecureString& pin) override;
    boost::optional<tv::SecureString> load(const std::string& id) override;
    bool remove(const std::string& id) override;
    std::string revision() const override;
    void forget(const std::string& id, const tv::SecureString& pin) noexcept override;
    // True only where the user has no cache anywhere.
    bool writable() override;
    bool keepsPins() const override;

private:
    Reason m_reason;
};
