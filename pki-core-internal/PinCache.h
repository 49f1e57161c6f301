// PinCache: the user's cached PINs in the file "pcache" of a private folder, shared by every
// browser process of the user under a NamedMutex. Every operation re-reads the file, edits the
// map and writes it back. Values are sealed (src/PinSealer.h) under the key file "pcache.key".
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

#include "NamedMutex.h"
#include "PinCacheBase.h"

class PinCache final : public PinCacheBase {
public:
    // Serial number to sealed PIN, as the file holds them.
    using Entries = std::map<std::string, std::string>;

    // The largest file the cache reads or writes. An entry is a token's serial number (16
    // characters in the token's information), its sealed PIN (80 Base64 characters for the PINs
    // of up to 30 bytes that tokens take) and some 50 bytes of XML: about 150 bytes, so this
    // holds thousands of tokens. No cache grows past it (the save that would is refused), so a
    // larger file was not written by the plug-in, and reading it at every device look-up would
    // only cost time: it is damaged, and refused without being read.
    static constexpr size_t kMaxFileSize = 1024 * 1024;

    // folder: the cache's folder (made 0700 when missing); mutexName: the lock's name.
    // Throws InternalErrorException when the lock cannot be set up.
    PinCache(const std::string& folder, const std::string& mutexName);

    void save(const std::string& id, const tv::SecureString& pin) override;
    boost::optional<tv::SecureString> load(const std::string& id) override;
    bool remove(const std::string& id) override;
    // The file's identity, size and change times: every write replaces the file.
    std::string revision() const override;
    void forget(const std::string& id, const tv::SecureString& pin) noexcept override;
    // A save can be made now, as the save would find it: the file and the key can be read (the
    // key is made when missing), anything in the file's place that a save replaces is got out of
    // the way (a folder moved aside), and a file of what the cache holds and one entry more,
    // within kMaxFileSize, can be written beside it once killed writers' leftovers are gone (and
    // is removed again). Takes bounded time and memory whatever lies at the path.
    bool writable() override;
    // The user's lock, taken once however deeply the holds nest.
    void lock() override;
    void unlock() noexcept override;

    // The file's entries: none for a missing or empty file, and none (logged) for a damaged one;
    // a file of another format version or larger than kMaxFileSize, or anything but a regular
    // file in the file's place, throws InternalErrorException. save replaces such a file.
    static Entries readCache(const std::string& path);
    // Replaces the file with the entries, atomically; CannotSavePinInCacheException when they
    // take more than kMaxFileSize.
    static void writeCache(const std::string& path, const Entries& entries);

private:
    // The entries, or why the file can never be read as a cache (entries then empty).
    struct Contents {
        Entries entries;
        std::string damage;
    };
    static Contents readContents(const std::string& path);
    // The file's entries for a write that replaces it, with its place cleared first: killed
    // writers' leftovers removed, and a file that can never be read as a cache (logged) got out
    // of the way, as the write replaces it. Throws as clearPlace does.
    Entries entriesToWrite();
    // The file's content for the entries, of any size.
    static std::string serialised(const Entries& entries);
    // Takes out of the file's entries those this process forgot but could not write out, while
    // the file keeps that very value; true when there were any.
    bool dropForgotten(Entries& entries);

    std::string m_path;
    std::string m_keyPath;
    NamedMutex m_mutex;
    std::recursive_mutex m_holders;
    int m_holds = 0;
    // Serial number to the sealed value that forget could not remove from the file.
    Entries m_forgotten;
};
