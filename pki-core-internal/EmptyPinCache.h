// EmptyPinCache: the cache that remembers nothing, used when the PIN cache cannot be set up.
#pragma once

#include "PinCacheBase.h"

class EmptyPinCache final : public PinCacheBase {
public:
    // Throws CannotSavePinInCacheException.
    void save(const std::string& id, const tv::SecureString& pin) override;
    boost::optional<tv::SecureString> load(const std::string& id) override;
    bool remove(const std::string& id) override;
    std::string revision() const override;
    void forget(const std::string& id, const tv::SecureString& pin) noexcept override;
    bool writable() override;
    bool keepsPins() const override;
};
