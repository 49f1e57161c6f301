// Containers for PINs and key bytes whose storage is wiped with OPENSSL_cleanse before it goes
// back to the allocator (and, for short texts kept inside the object, when the object goes).
// Used by the plug-in core's PIN cache and devices, the host engine's keys and PINs and the
// software token's PIN paths; meant for every holder of a secret.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <new>
#include <string>
#include <vector>

namespace tv {

template <typename T>
class WipingAllocator {
public:
    using value_type = T;

    WipingAllocator() noexcept = default;
    template <typename U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) { return static_cast<T*>(::operator new(count * sizeof(T))); }
    void deallocate(T* pointer, std::size_t count) noexcept {
        OPENSSL_cleanse(pointer, count * sizeof(T));
        ::operator delete(pointer);
    }
};

template <typename T, typename U>
bool operator==(const WipingAllocator<T>&, const WipingAllocator<U>&) noexcept {
    return true;
}
template <typename T, typename U>
bool operator!=(const WipingAllocator<T>&, const WipingAllocator<U>&) noexcept {
    return false;
}

using SecureBytes = std::vector<unsigned char, WipingAllocator<unsigned char>>;

// Wipes the bytes now and gives their storage back (through the wiping allocator); for a holder
// that keeps the container but is done with the secret.
inline void wipe(SecureBytes& bytes) noexcept {
    OPENSSL_cleanse(bytes.data(), bytes.size());
    SecureBytes().swap(bytes);
}

using SecureStringBase = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// A text for PINs. Heap storage is wiped by the allocator; a short text lives inside the object
// (the small-string buffer), which the destructor wipes as well.
class SecureString : public SecureStringBase {
public:
    using SecureStringBase::SecureStringBase;
    using SecureStringBase::operator=;

    SecureString() noexcept = default;
    explicit SecureString(const std::string& text) : SecureStringBase(text.data(), text.size()) {}
    SecureString(const SecureString&) = default;
    SecureString(SecureString&&) noexcept = default;
    SecureString& operator=(const SecureString&) = default;
    SecureString& operator=(SecureString&&) noexcept = default;

    ~SecureString() { wipe(); }

    // Clears the text and wipes every byte it occupied, heap and in-object buffer alike.
    void wipe() noexcept {
        OPENSSL_cleanse(&(*this)[0], capacity());
        clear();
        shrink_to_fit();  // a heap buffer goes back through the wiping allocator
        OPENSSL_cleanse(&(*this)[0], capacity());
    }
};

}  // namespace tv
