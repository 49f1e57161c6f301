// The PIN cache file: a Boost XML archive of the format version and the map of serial number to
// sealed PIN, replaced atomically under the user's lock.
#include "PinCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <sstream>

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/xml_iarchive.hpp>
#include <boost/archive/xml_oarchive.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/serialization/map.hpp>
#include <boost/serialization/nvp.hpp>
#include <boost/serialization/string.hpp>
#include <boost/throw_exception.hpp>

#include "Exception.h"
#include "Log.h"
#include "PinSealer.h"
#include "PrivateFiles.h"

namespace {

constexpr int kFormatVersion = 1;

// The folder, made (0700) when it is missing, for the lock file that goes into it.
const std::string& preparedFolder(const std::string& folder) {
    privatefiles::makeFolder(folder);
    return folder;
}

}  // namespace

PinCache::PinCache(const std::string& folder, const std::string& mutexName)
    : m_path(folder + "/pcache"),
      m_keyPath(folder + "/pcache.key"),
      m_mutex(preparedFolder(folder), mutexName) {
    // An empty file is an empty cache; a failure here shows in the first operation. O_NONBLOCK:
    // a pipe in the file's place would wait for a reader.
    const int fd = ::open(
        m_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd >= 0) {
        ::close(fd);
    }
}

void PinCache::save(const std::string& id, const tv::SecureString& pin) {
    const std::lock_guard<PinCache> hold(*this);
    Entries entries = entriesToWrite();
    dropForgotten(entries);
    entries[id] = PinSealer(m_keyPath).seal(id, pin);
    writeCache(m_path, entries);
    m_forgotten.clear();
}

PinCache::Entries PinCache::entriesToWrite() {
    Contents contents = readContents(m_path);
    if (!contents.damage.empty()) {
        // Nothing in it can be read by this plug-in: the new cache takes its place.
        FBLOG_WARN("PinCache", "the PIN cache file is replaced: " + contents.damage);
    }
    // Before the key too is made: killed writers' leftovers must not take the room it needs.
    privatefiles::clearPlace(m_path);
    return std::move(contents.entries);
}

boost::optional<tv::SecureString> PinCache::load(const std::string& id) {
    const std::lock_guard<PinCache> hold(*this);
    Entries entries = readCache(m_path);
    if (dropForgotten(entries)) {
        try {
            writeCache(m_path, entries);
            m_forgotten.clear();
        } catch (const std::exception&) {
            // Still no room: the entries stay forgotten in this process alone.
        }
    }
    const auto entry = entries.find(id);
    if (entry == entries.end()) {
        return boost::none;
    }
    return PinSealer(m_keyPath).open(id, entry->second);
}

bool PinCache::remove(const std::string& id) {
    const std::lock_guard<PinCache> hold(*this);
    Entries entries = readCache(m_path);
    const bool forgotten = dropForgotten(entries);
    const bool removed = entries.erase(id) != 0;
    if (removed || forgotten) {
        writeCache(m_path, entries);
        m_forgotten.clear();
    }
    return removed;
}

// Every listing in every page would try an entry the token refused, one try each, until the
// token locks: when the file cannot lose it, this process at least never tries it again (and the
// token's own count of wrong tries keeps the other processes from it until the next right PIN),
// and writes it out at its next look at the cache that finds room.
void PinCache::forget(const std::string& id, const tv::SecureString& pin) noexcept {
    try {
        const std::lock_guard<PinCache> hold(*this);
        Entries entries = readCache(m_path);
        dropForgotten(entries);
        const auto entry = entries.find(id);
        if (entry == entries.end()) {
            return;
        }
        const boost::optional<tv::SecureString> held = PinSealer(m_keyPath).open(id, entry->second);
        if (!held || *held != pin) {
            return;  // another page saved another PIN since
        }
        std::string sealed = entry->second;
        entries.erase(entry);
        try {
            writeCache(m_path, entries);
            m_forgotten.clear();
            return;
        } catch (const std::exception& e) {
            // Logged once: the entry reads as gone in this process from now on.
            FBLOG_WARN("PinCache",
                       std::string("the PIN cache cannot be written; a PIN the token no "
                                   "longer takes stays in it, untried here: ") +
                           e.what());
        }
        m_forgotten[id] = std::move(sealed);
    } catch (const std::exception& e) {
        FBLOG_WARN("PinCache",
                   std::string("a PIN the token no longer takes is not forgotten: ") + e.what());
    }
}

bool PinCache::dropForgotten(Entries& entries) {
    bool dropped = false;
    for (auto forgotten = m_forgotten.begin(); forgotten != m_forgotten.end();) {
        const auto entry = entries.find(forgotten->first);
        if (entry == entries.end() || entry->second != forgotten->second) {
            // Another process wrote the entry since: the file's word holds again.
            forgotten = m_forgotten.erase(forgotten);
            continue;
        }
        entries.erase(entry);
        dropped = true;
        ++forgotten;
    }
    return dropped;
}

// Everything a save needs, done or tried for real, so that a yes here is a save that succeeds:
// the file read (one this user cannot read refuses every save), whatever is in its place that a
// save would replace got out of the way now (a folder moved aside, which fails as the save
// would), the key read or made now (so its room is taken too), and room for the file a save
// writes, once the leftovers of killed writers are gone. That file holds what the cache holds
// now and one entry more, whatever the size of the file it replaces (a damaged or oversized one
// is not kept), and never passes the cache's bound.
bool PinCache::writable() {
    // A new entry (a serial number, its sealed PIN and the XML around them) is some 150 bytes.
    constexpr size_t kRoomForAnEntry = 512;
    const std::lock_guard<PinCache> hold(*this);
    try {
        const Entries entries = entriesToWrite();
        PinSealer(m_keyPath).requireKey();
        const size_t size = serialised(entries).size() + kRoomForAnEntry;
        return size <= kMaxFileSize && privatefiles::canReplace(m_path, size);
    } catch (const std::exception& e) {
        const std::string* comment = boost::get_error_info<tag_comment>(e);
        FBLOG_WARN("PinCache", std::string("the PIN cache cannot be written: ") + e.what() +
                                   (comment != nullptr ? " (" + *comment + ")" : ""));
        return false;
    }
}

void PinCache::lock() {
    m_holders.lock();
    if (m_holds == 0) {
        try {
            m_mutex.lock();
        } catch (...) {
            m_holders.unlock();
            throw;
        }
    }
    ++m_holds;
}

void PinCache::unlock() noexcept {
    if (--m_holds == 0) {
        m_mutex.unlock();
    }
    m_holders.unlock();
}

std::string PinCache::revision() const {
    struct stat status {};
    if (::lstat(m_path.c_str(), &status) != 0) {
        return std::string();
    }
    // The file is replaced by a rename, so a write gives it a new inode while the old one is
    // still held; the times and the size tell apart a later write that reuses an inode number.
    std::ostringstream mark;
    mark << status.st_dev << ':' << status.st_ino << ':' << status.st_size << ':'
         << status.st_mtim.tv_sec << '.' << status.st_mtim.tv_nsec << ':' << status.st_ctim.tv_sec
         << '.' << status.st_ctim.tv_nsec;
    return mark.str();
}

PinCache::Entries PinCache::readCache(const std::string& path) {
    Contents contents = readContents(path);
    if (!contents.damage.empty()) {
        BOOST_THROW_EXCEPTION(InternalErrorException() << tag_comment(contents.damage));
    }
    return std::move(contents.entries);
}

PinCache::Contents PinCache::readContents(const std::string& path) {
    Contents contents;
    const privatefiles::FileContent file = privatefiles::read(path, kMaxFileSize);
    switch (file.shape) {
        case privatefiles::FileContent::Shape::missing:
            return contents;
        case privatefiles::FileContent::Shape::notAFile:
            contents.damage = "The cache path is not a regular file";
            return contents;
        case privatefiles::FileContent::Shape::tooLarge:
            contents.damage = "The cache file is larger than any cache";
            return contents;
        case privatefiles::FileContent::Shape::file:
            break;
    }
    if (file.bytes.empty()) {
        return contents;
    }
    int version = 0;
    try {
        std::istringstream stream(file.bytes);
        // Boost 1.74 compares an end tag with the expected name by reading past that name's end
        // when the tag is longer; the file's layout is checked as it is read all the same.
        boost::archive::xml_iarchive archive(stream, boost::archive::no_xml_tag_checking);
        archive >> boost::serialization::make_nvp("kVersion", version);
        if (version == kFormatVersion) {
            archive >> boost::serialization::make_nvp("pins", contents.entries);
        }
        // The archive's destructor reads the closing tag and throws, ending the process, when
        // the file stops before one; nothing after the map is needed, so it reads no further.
        stream.setstate(std::ios::failbit);
    } catch (const boost::archive::archive_exception& e) {
        FBLOG_WARN("PinCache", std::string("the PIN cache file is damaged (") + e.what() +
                                   "); it reads as empty until the next save replaces it");
        return Contents();
    }
    if (version != kFormatVersion) {
        contents.entries.clear();
        contents.damage = "Unsupported version of cache file";
    }
    return contents;
}

std::string PinCache::serialised(const Entries& entries) {
    std::ostringstream stream;
    {
        boost::archive::xml_oarchive archive(stream, 0);
        const int version = kFormatVersion;
        archive << boost::serialization::make_nvp("kVersion", version);
        archive << boost::serialization::make_nvp("pins", entries);
    }
    return stream.str();
}

void PinCache::writeCache(const std::string& path, const Entries& entries) {
    const std::string content = serialised(entries);
    if (content.size() > kMaxFileSize) {
        BOOST_THROW_EXCEPTION(CannotSavePinInCacheException()
                              << tag_comment("The cache would be larger than any cache"));
    }
    privatefiles::replace(path, content);
}
