/*
 * Keeps the token's objects in memory by handle, and each token object (owner 0) as one file named
 * by its uid in the object folder, read again whenever its file stamp changes; session objects
 * live only in memory. Token objects are written through persist under the token folder lock,
 * which also checks that the folder still belongs to this store's token instance. Files read back
 * are checked and, while a token key is held, unsealed; without the key an entry is kept closed
 * with only its non-secret attributes, and open and close move entries between the two states.
 * Damaged or refused files are warned about once per file stamp and left out. Key pairs are
 * written as two temporary files committed by a marker, which recoverInterruptedWrites completes
 * or discards after a killed writer.
 */
#include "object_store.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <set>

#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ck_error.h"
#include "file_util.h"
#include "object_file.h"
#include "object_rules.h"
#include "token_state.h"
#include "warning.h"

namespace softtoken {

namespace {
// Shared by every store in the process and only ever incremented, so a handle is not handed out
// twice, even after its entry is dropped; starting at 1 keeps 0 free, since owner() returns 0 for
// an unknown handle.
std::atomic<CK_OBJECT_HANDLE> g_nextHandle{1};

const std::string kSuffix = ".obj";
const std::string kPairTemp = ".tmp-pair";
const std::string kMarkerSuffix = ".commit";
// 16 hex digits of nanoseconds, 4 of a counter and 8 of four random bytes, as newObjectUid prints
// them: 16 + 4 + 8 = 28.
constexpr size_t kUidLength = 28;

// Strictly longer than the suffix, so a name that is only ".obj" does not count as an object file.
bool endsWith(const std::string& name, const std::string& suffix) {
    return name.size() > suffix.size() &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Only lowercase hex of exactly kUidLength characters, which is the form newObjectUid produces.
bool isObjectUid(const std::string& text) {
    return text.size() == kUidLength &&
           text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// "<first uid>+<second uid>.commit", the form parsePairMarker takes apart.
std::string markerName(const std::string& first, const std::string& second) {
    return first + "+" + second + kMarkerSuffix;
}

// Declared ahead so that isWrittenFileName can use it; it is defined after parsePairMarker, which
// it calls.
bool parsePairMarkerName(const std::string& name);

bool isObjectFileName(const std::string& name) {
    return endsWith(name, kSuffix) && isObjectUid(name.substr(0, name.size() - kSuffix.size()));
}

// A pair's file before its commit.
bool isPairFileName(const std::string& name) {
    return endsWith(name, kPairTemp) &&
           isObjectFileName(name.substr(0, name.size() - kPairTemp.size()));
}

// A file the store writes whole through a temporary file beside it.
bool isWrittenFileName(const std::string& name) {
    // Object files, pair commit markers and pair files; their temporaries are what
    // recoverInterruptedWrites may delete.
    return isObjectFileName(name) || parsePairMarkerName(name) || isPairFileName(name);
}
}  // namespace

bool isObjectFolderFileName(const std::string& name) {
    const std::string target = temporaryTarget(name);
    // A file of the store itself, or a temporary whose target is one; other names in the folder
    // are someone else's.
    return isWrittenFileName(name) || (!target.empty() && isWrittenFileName(target));
}

std::string newObjectUid() {
    static std::atomic<unsigned> counter{0};
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    unsigned char rnd[4] = {};
    RAND_bytes(rnd, sizeof rnd);
    char buf[64];
    // Each part has a fixed width: %016llx pads the time to 16 digits and the counter is masked to
    // 16 bits, so the output is always kUidLength characters, well within the 64-byte buffer.
    std::snprintf(buf, sizeof buf, "%016llx%04x%02x%02x%02x%02x",
                  static_cast<unsigned long long>(ns), counter.fetch_add(1) & 0xffff, rnd[0],
                  rnd[1], rnd[2], rnd[3]);
    return buf;
}

namespace {
bool parsePairMarkerName(const std::string& name) {
    std::string first;
    std::string second;
    return parsePairMarker(name, first, second);
}
}  // namespace

bool parsePairMarker(const std::string& name, std::string& first, std::string& second) {
    // The only accepted length is 28 + 1 + 28 + 7 = 64 characters, with the '+' at index 28.
    if (name.size() != 2 * kUidLength + 1 + kMarkerSuffix.size() ||
        !endsWith(name, kMarkerSuffix) || name[kUidLength] != '+') {
        return false;
    }
    first = name.substr(0, kUidLength);
    second = name.substr(kUidLength + 1, kUidLength);
    // A marker naming the same uid twice is refused, since a pair is always two distinct objects.
    return isObjectUid(first) && isObjectUid(second) && first != second;
}

ObjectStore::ObjectStore(std::string folder, std::string lockFolder)
    : m_folder(std::move(folder)), m_lockFolder(std::move(lockFolder)) {}

std::string ObjectStore::pathOf(const std::string& uid) const {
    return m_folder + "/" + uid + kSuffix;
}

std::string ObjectStore::pairTempOf(const std::string& uid) const {
    return pathOf(uid) + kPairTemp;
}

// Warns once per uid and file stamp: a file that stays damaged is not reported again on each
// refresh, but one that is changed and is still damaged is.
void ObjectStore::tell(const std::string& uid, const FileStamp& stamp, const std::string& reason) {
    const auto told = m_damaged.find(uid);
    if (told == m_damaged.end() || told->second != stamp) {
        m_damaged[uid] = stamp;
        warn("skipped damaged object file " + pathOf(uid) + ": " + reason);
    }
}

std::optional<ObjectStore::Entry> ObjectStore::readEntry(const std::string& uid,
                                                         const FileStamp& stamp) {
    const std::string path = pathOf(uid);
    Bytes data;
    try {
        data = readFile(path, kMaxObjectFileBytes);
    } catch (const StorageError& e) {
        // EFBIG marks a file above the size limit; any other read error is reported only if the
        // file still exists, so a file deleted between the listing and the read is dropped
        // silently.
        if (e.error() == EFBIG) {
            tell(uid, stamp, "larger than " + std::to_string(kMaxObjectFileBytes) + " bytes");
        } else if (fileExists(path)) {
            tell(uid, stamp, std::strerror(e.error()));
        }
        return std::nullopt;
    }
    object_file::Contents contents;
    // The reasons are the token's own: a parser's text would quote the file, which may hold key
    // material.
    const char* problem = nullptr;
    bool clearKey = false;
    Bytes clearDigest;
    try {
        contents = object_file::parse(data);
        object_rules::checkStoredObject(contents.attrs);
        // Only an object in the earlier file form that holds secret parts counts as a key in the
        // clear; its digest ties an accepted-list entry to these exact file contents.
        clearKey = contents.earlierForm && object_rules::holdsSecrets(contents.attrs);
        if (clearKey) {
            clearDigest = clear_key_list::digestOf(data);
        }
        const auto listed = m_acceptedClearKeys.find(uid);
        // A clear key is taken when all clear keys are accepted, or when its uid is listed with
        // this same digest; a changed file therefore needs a new listing.
        if (clearKey && !m_acceptAllClearKeys &&
            (listed == m_acceptedClearKeys.end() || listed->second != clearDigest)) {
            problem = "a key value in the clear";
        } else if (!clearKey && contents.sealed.empty() &&
                   (!contents.earlierForm || !m_acceptAllClearKeys) &&
                   object_rules::mustBeSealed(contents.attrs)) {
            // Outside a token of the earlier form every key file needs its sealed part, whatever
            // its form.
            problem = "a key without its sealed part";
        } else if (!contents.sealed.empty() && !m_key.empty() &&
                   !object_file::unseal(contents, m_key)) {
            problem = "does not authenticate (changed, damaged or of another token)";
        }
    } catch (const std::exception&) {
        problem = "not an object file";
    }
    const size_t size = data.size();
    // The raw file may hold key material in the clear, so it is wiped whether or not the object is
    // taken.
    wipe(data);
    if (problem != nullptr) {
        contents.attrs.wipeAll();
        tell(uid, stamp, problem);
        return std::nullopt;
    }
    // A good read clears an earlier damage report, so that a later damage of this uid is warned
    // about again.
    m_damaged.erase(uid);
    Entry entry;
    entry.uid = uid;
    entry.stamp = stamp;
    entry.size = size;
    // Closed means sealed parts are held but cannot be opened yet: the attributes hold only what
    // the file keeps outside its seal.
    entry.closed = !contents.sealed.empty() && m_key.empty();
    entry.clearOnDisk = clearKey;
    entry.clearDigest = std::move(clearDigest);
    entry.sealed = std::move(contents.sealed);
    entry.attrs = std::move(contents.attrs);
    return entry;
}

// Invalidates the iterator: callers that walk m_entries take the next iterator before calling
// this.
void ObjectStore::drop(std::map<CK_OBJECT_HANDLE, Entry>::iterator it) {
    it->second.attrs.wipeAll();
    m_byUid.erase(it->second.uid);
    m_entries.erase(it);
}

CK_OBJECT_HANDLE ObjectStore::keep(Entry entry) {
    const CK_OBJECT_HANDLE h = g_nextHandle.fetch_add(1);
    // m_byUid and m_entries are kept in step: every entry is added here and removed only in drop.
    m_byUid[entry.uid] = h;
    m_entries[h] = std::move(entry);
    return h;
}

// An empty key is treated as a logout. Otherwise each closed entry is unsealed with the new key;
// an entry whose seal does not authenticate under it is dropped and reported, so that no entry is
// left closed under an open key.
void ObjectStore::open(const sealing::Key& tokenKey) {
    if (tokenKey.empty()) {
        close();
        return;
    }
    m_key = tokenKey;
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        const auto next = std::next(it);
        Entry& e = it->second;
        if (e.closed) {
            // Unsealing works on a copy, so a failed attempt leaves the entry's attributes as they
            // were until the entry is dropped.
            object_file::Contents contents{e.attrs, e.sealed, false};
            bool good = false;
            try {
                good = object_file::unseal(contents, m_key);
            } catch (const std::exception&) {
            }
            if (good) {
                e.attrs.wipeAll();
                e.attrs = std::move(contents.attrs);
                e.closed = false;
            } else {
                contents.attrs.wipeAll();
                tell(e.uid, e.stamp,
                     "does not authenticate (changed, damaged or of another token)");
                drop(it);
            }
        }
        it = next;
    }
}

// The key is wiped first; token entries with a sealed part then keep only their attributes that
// isSecretPart does not flag. Session objects and keys read in the clear (which have no sealed
// part) keep all their attributes.
void ObjectStore::close() {
    tv::wipe(m_key);
    for (auto& kv : m_entries) {
        Entry& e = kv.second;
        if (e.owner != 0 || e.sealed.empty() || e.closed) {
            continue;
        }
        Attributes clear;
        for (auto& value : e.attrs.values()) {
            if (!object_rules::isSecretPart(e.attrs, value.first)) {
                clear.set(value.first, value.second);
            }
        }
        e.attrs.wipeAll();
        e.attrs = std::move(clear);
        e.closed = true;
    }
}

// Changing the clear-key rule clears the damage record, so that files refused under the old rule
// are read again at the next refresh, and drops the clear keys that the new rule no longer takes.
void ObjectStore::acceptClearKeys(bool all, clear_key_list::List listed) {
    if (all == m_acceptAllClearKeys && listed == m_acceptedClearKeys) {
        return;
    }
    m_acceptAllClearKeys = all;
    m_acceptedClearKeys = std::move(listed);
    m_damaged.clear();  // files refused under the old rule are read again
    // A key read in the clear that the new rule does not take goes, and is read again (refused).
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        const auto next = std::next(it);
        const Entry& e = it->second;
        const auto listedAs = m_acceptedClearKeys.find(e.uid);
        if (e.owner == 0 && e.clearOnDisk && !m_acceptAllClearKeys &&
            (listedAs == m_acceptedClearKeys.end() || listedAs->second != e.clearDigest)) {
            drop(it);
        }
        it = next;
    }
}

void ObjectStore::tellNotSealed(const std::string& uid, const std::string& reason) const {
    warn("key file " + pathOf(uid) + ": cannot be sealed: " + reason);
}

// Seals each clear key in memory only, to find which ones would still fit within the size limit
// once sealed; nothing is written. The result maps uid to the digest of the clear file.
clear_key_list::List ObjectStore::sealableClearKeyFiles(const sealing::Key& tokenKey) {
    clear_key_list::List out;
    for (const auto& kv : m_entries) {
        const Entry& e = kv.second;
        if (e.owner != 0 || !e.clearOnDisk) {
            continue;
        }
        if (object_file::write(e.attrs, tokenKey).file.size() > kMaxObjectFileBytes) {
            tellNotSealed(e.uid, "larger than " + std::to_string(kMaxObjectFileBytes) +
                                     " bytes once sealed; left out");
            continue;
        }
        out[e.uid] = e.clearDigest;
    }
    return out;
}

bool ObjectStore::holdsSealedParts() const {
    for (const auto& kv : m_entries) {
        if (kv.second.owner == 0 && !kv.second.sealed.empty()) {
            return true;
        }
    }
    return false;
}

// Needs an open key; the refresh first brings in files that other processes changed. Each clear
// key is rewritten sealed by persist, and the ones that fail stay listed with their digest in the
// returned list.
clear_key_list::List ObjectStore::sealClearKeys() {
    require(!m_key.empty(), CKR_USER_NOT_LOGGED_IN);
    refresh();
    clear_key_list::List left;
    for (auto& kv : m_entries) {
        Entry& e = kv.second;
        if (e.owner != 0 || !e.clearOnDisk) {
            continue;
        }
        try {
            persist(e);
        } catch (const std::exception& failure) {
            tellNotSealed(e.uid,
                          std::string(failure.what()) + "; left in the clear until a later login");
            left[e.uid] = e.clearDigest;
        }
    }
    return left;
}

// Markers are handled first, so that the pair files of a committed pair are renamed to their
// object names before the second pass deletes any pair files still left.
void ObjectStore::recoverInterruptedWrites() {
    for (const std::string& name : listFolder(m_folder)) {
        std::string first;
        std::string second;
        if (!endsWith(name, kMarkerSuffix)) {
            continue;
        }
        const std::string marker = m_folder + "/" + name;
        // A name that ends in the marker suffix but does not parse is removed; it can name no pair
        // to complete.
        if (!parsePairMarker(name, first, second)) {
            warn("removed unknown commit marker " + marker);
            unlink(marker.c_str());
            continue;
        }
        // The marker is written once both files are complete: the pair is committed.
        bool done = true;
        for (const std::string& uid : {first, second}) {
            // A pair file already renamed before the writer was killed no longer exists and counts
            // as done.
            if (fileExists(pairTempOf(uid)) &&
                rename(pairTempOf(uid).c_str(), pathOf(uid).c_str()) != 0) {
                done = false;
            }
        }
        // A marker whose renames failed is kept, so that the next call tries the pair again.
        if (done) {
            unlink(marker.c_str());
        }
    }
    // Only the temporaries of object files and markers, and pair files: a file of someone else's
    // stays.
    for (const std::string& name : listFolder(m_folder)) {
        const std::string target = temporaryTarget(name);
        // Pair files with no marker belong to an uncommitted pair and are discarded along with the
        // temporaries.
        if (isPairFileName(name) || (!target.empty() && isWrittenFileName(target))) {
            unlink((m_folder + "/" + name).c_str());
        }
    }
}

// Makes the token entries match the folder. Files whose stamp is unchanged are not read again;
// changed or new files are read, a known entry being replaced in place so its handle stays; token
// entries whose file is gone or now refused are dropped.
void ObjectStore::refresh() {
    std::vector<std::string> names;
    try {
        names = readFolder(m_folder);
        m_folderProblem.clear();
    } catch (const StorageError& e) {
        const std::string problem = std::strerror(e.error());
        if (problem != m_folderProblem) {
            m_folderProblem = problem;
            warn("cannot read object folder " + m_folder + ": " + problem);
        }
    }
    std::set<std::string> present;
    for (const std::string& name : names) {
        if (!endsWith(name, kSuffix)) {
            continue;
        }
        const std::string uid = name.substr(0, name.size() - kSuffix.size());
        const FileStamp stamp = stampOf(pathOf(uid));
        const auto known = m_byUid.find(uid);
        if (known != m_byUid.end() && m_entries[known->second].stamp == stamp) {
            present.insert(uid);
            continue;
        }
        const auto damaged = m_damaged.find(uid);
        // A new file already refused at this same stamp is skipped without reading or warning
        // again.
        if (known == m_byUid.end() && damaged != m_damaged.end() && damaged->second == stamp) {
            continue;
        }
        std::optional<Entry> entry = readEntry(uid, stamp);
        if (!entry) {
            continue;  // a damaged or vanished file is left out; a known entry of it goes below
        }
        present.insert(uid);
        if (known != m_byUid.end()) {
            Entry& e = m_entries[known->second];
            e.attrs.wipeAll();
            e = std::move(*entry);
        } else {
            keep(std::move(*entry));
        }
    }
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        const auto next = std::next(it);
        if (it->second.owner == 0 && present.count(it->second.uid) == 0) {
            drop(it);
        }
        it = next;
    }
    // A damage record is kept while its file still exists, so that an unchanged damaged file is
    // not read again; it is forgotten once the file is gone.
    for (auto it = m_damaged.begin(); it != m_damaged.end();) {
        it = present.count(it->first) == 0 && !fileExists(pathOf(it->first)) ? m_damaged.erase(it)
                                                                             : std::next(it);
    }
}

void ObjectStore::reload(CK_OBJECT_HANDLE handle) {
    const auto it = m_entries.find(handle);
    if (it != m_entries.end() && it->second.owner == 0) {
        reread(it, false);
    }
}

// Returns false, with the entry dropped and the iterator invalid, when the file is gone or
// refused. Otherwise the entry is replaced in place and keeps its handle; force reads the file
// even when the stamp is unchanged.
bool ObjectStore::reread(std::map<CK_OBJECT_HANDLE, Entry>::iterator it, bool force) {
    const FileStamp stamp = stampOf(pathOf(it->second.uid));
    if (!force && stamp == it->second.stamp) {
        return true;
    }
    std::optional<Entry> entry = stamp.exists() ? readEntry(it->second.uid, stamp) : std::nullopt;
    if (!entry) {
        drop(it);
        return false;
    }
    it->second.attrs.wipeAll();
    it->second = std::move(*entry);
    return true;
}

void ObjectStore::belongTo(std::string instance) {
    m_instance = std::move(instance);
}

FolderLock ObjectStore::lockOwnToken() const {
    FolderLock lock = lockTokenFolder(m_lockFolder);
    // Taken out and put back, formatted or made anew by another process since this store read it:
    // what is written now would land in another token (or a folder made afresh, which would keep
    // its slot from taking a token).
    const std::string instance = TokenState::loadPresent(m_lockFolder).instance;
    // CKR_DEVICE_REMOVED when the folder now holds a different token instance, or none; the lock
    // is returned so that the caller's write happens while it is held.
    require(!instance.empty() && instance == m_instance, CKR_DEVICE_REMOVED);
    return lock;
}

void ObjectStore::makeFolder() const {
    // Within a token folder that lost it; never the token folder itself (lockOwnToken found it).
    if (mkdir(m_folder.c_str(), 0700) != 0 && errno != EEXIST) {
        throw StorageError("cannot create folder " + m_folder + ": " + std::strerror(errno), errno);
    }
}

// Writes the entry sealed under m_key and records the file's new stamp, so that the next refresh
// does not read this process's own write again.
void ObjectStore::persist(Entry& entry) {
    // Without its secret parts the object cannot be written again.
    require(!entry.closed, CKR_USER_NOT_LOGGED_IN);
    object_file::Written written = object_file::write(entry.attrs, m_key);
    // Checked before the lock is taken or any file written, so a file that is too large leaves the
    // old file and the entry as they were.
    if (written.file.size() > kMaxObjectFileBytes) {
        throw CkError(CKR_DEVICE_MEMORY,
                      "larger than " + std::to_string(kMaxObjectFileBytes) + " bytes once sealed");
    }
    {
        const FolderLock lock = lockOwnToken();
        makeFolder();
        writeFileAtomic(pathOf(entry.uid), written.file);
        entry.stamp = stampOf(pathOf(entry.uid));
    }
    entry.size = written.file.size();
    entry.sealed = std::move(written.sealed);
    entry.clearOnDisk = false;
}

// toStoredForm runs first, so a refused object leaves nothing behind; a token object gets owner 0
// and is written before it is kept, so a failed write leaves no entry.
CK_OBJECT_HANDLE ObjectStore::add(Attributes attrs, CK_SESSION_HANDLE owner) {
    object_rules::toStoredForm(attrs);
    const bool onToken = object_rules::isTokenObject(attrs);
    Entry entry;
    entry.uid = newObjectUid();
    entry.attrs = std::move(attrs);
    entry.owner = onToken ? 0 : owner;
    if (onToken) {
        persist(entry);
    }
    return keep(std::move(entry));
}

std::pair<CK_OBJECT_HANDLE, CK_OBJECT_HANDLE> ObjectStore::addPair(Attributes first,
                                                                   Attributes second,
                                                                   CK_SESSION_HANDLE owner) {
    object_rules::toStoredForm(first);
    object_rules::toStoredForm(second);
    // When either object is a session object, the two are added one by one, and the first is
    // removed again if the second fails.
    if (!object_rules::isTokenObject(first) || !object_rules::isTokenObject(second)) {
        // At most one file: nothing to commit together.
        const CK_OBJECT_HANDLE a = add(std::move(first), owner);
        try {
            return {a, add(std::move(second), owner)};
        } catch (...) {
            remove(a);
            throw;
        }
    }
    Entry entries[2];
    object_file::Written written[2];
    Attributes* attrs[2] = {&first, &second};
    // Both files are built and checked for size before anything is written, so a refusal here
    // touches no file.
    for (int i = 0; i < 2; ++i) {
        entries[i].uid = newObjectUid();
        entries[i].attrs = std::move(*attrs[i]);
        written[i] = object_file::write(entries[i].attrs, m_key);
        require(written[i].file.size() <= kMaxObjectFileBytes, CKR_DEVICE_MEMORY);
    }
    const std::string marker = m_folder + "/" + markerName(entries[0].uid, entries[1].uid);
    {
        const FolderLock lock = lockOwnToken();
        makeFolder();
        try {
            // Each pair file is written whole before the marker exists, so after a kill without a
            // marker both pair files are discarded at the next recovery.
            for (int i = 0; i < 2; ++i) {
                writeFileAtomic(pairTempOf(entries[i].uid), written[i].file);
            }
            // From here the pair is committed: a writer killed now has it completed at the next
            // opening of the token.
            writeFileAtomic(marker, Bytes());
            for (int i = 0; i < 2; ++i) {
                if (rename(pairTempOf(entries[i].uid).c_str(), pathOf(entries[i].uid).c_str()) !=
                    0) {
                    throw StorageError("cannot rename " + pairTempOf(entries[i].uid), errno);
                }
            }
        } catch (...) {
            for (const Entry& e : entries) {
                unlink(pairTempOf(e.uid).c_str());
                unlink(pathOf(e.uid).c_str());
            }
            unlink(marker.c_str());
            throw;
        }
        unlink(marker.c_str());
    }
    CK_OBJECT_HANDLE handles[2];
    for (int i = 0; i < 2; ++i) {
        entries[i].size = written[i].file.size();
        entries[i].stamp = stampOf(pathOf(entries[i].uid));
        entries[i].sealed = std::move(written[i].sealed);
        handles[i] = keep(std::move(entries[i]));
    }
    return {handles[0], handles[1]};
}

// Points into the store; it stays valid until the entry is dropped, and its contents change when a
// refresh or reread replaces the entry.
const Attributes* ObjectStore::find(CK_OBJECT_HANDLE handle) const {
    const auto it = m_entries.find(handle);
    return it == m_entries.end() ? nullptr : &it->second.attrs;
}

// 0 both for a token object and for an unknown handle.
CK_SESSION_HANDLE ObjectStore::owner(CK_OBJECT_HANDLE handle) const {
    const auto it = m_entries.find(handle);
    return it == m_entries.end() ? 0 : it->second.owner;
}

bool ObjectStore::isClosed(CK_OBJECT_HANDLE handle) const {
    const auto it = m_entries.find(handle);
    return it != m_entries.end() && it->second.closed;
}

// A session object is changed in memory only. A token object is read again, changed and written
// while the lock is held, and its old attributes come back if the write fails.
void ObjectStore::update(CK_OBJECT_HANDLE handle, const std::function<void(Attributes&)>& change) {
    const auto it = m_entries.find(handle);
    require(it != m_entries.end(), CKR_OBJECT_HANDLE_INVALID);
    Entry& entry = it->second;
    // The copy may hold a key's secret parts: wiped when the change is refused.
    const auto changed = [&change](const Attributes& current) {
        Attributes updated = current;
        try {
            change(updated);
            object_rules::toStoredForm(updated);
        } catch (...) {
            updated.wipeAll();
            throw;
        }
        return updated;
    };
    if (entry.owner != 0) {
        Attributes updated = changed(entry.attrs);
        entry.attrs.wipeAll();
        entry.attrs = std::move(updated);
        return;
    }
    // Read, changed and written under one lock: a change another process made in the meantime
    // is kept, not overwritten by this process's older copy.
    const FolderLock lock = lockOwnToken();
    // A forced reread picks up a change made by another process; if the file is gone the entry is
    // dropped and the handle reported invalid, before the now dangling entry reference is used.
    require(reread(it, true), CKR_OBJECT_HANDLE_INVALID);
    Attributes updated = changed(entry.attrs);
    Attributes previous = std::move(entry.attrs);
    entry.attrs = std::move(updated);
    try {
        persist(entry);
    } catch (const std::exception& e) {
        entry.attrs.wipeAll();
        entry.attrs = std::move(previous);
        // The storage failure is turned into a PKCS#11 return value by storageFailureRv.
        throw CkError(storageFailureRv(e));
    }
    previous.wipeAll();
}

void ObjectStore::remove(CK_OBJECT_HANDLE handle) {
    const auto it = m_entries.find(handle);
    require(it != m_entries.end(), CKR_OBJECT_HANDLE_INVALID);
    if (it->second.owner == 0) {
        const FolderLock lock = lockOwnToken();
        const std::string path = pathOf(it->second.uid);
        // A file that is already gone still counts as removed; only a file that remains makes the
        // call fail, and then the entry is kept.
        if (unlink(path.c_str()) != 0 && fileExists(path)) {
            throw CkError(CKR_DEVICE_ERROR);
        }
    }
    drop(it);
}

void ObjectStore::removeSessionObjects(CK_SESSION_HANDLE owner) {
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        const auto next = std::next(it);
        // The owner check keeps a call with owner 0 from removing token objects.
        if (it->second.owner != 0 && it->second.owner == owner) {
            drop(it);
        }
        it = next;
    }
}

void ObjectStore::removeAllSessionObjects() {
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        const auto next = std::next(it);
        if (it->second.owner != 0) {
            drop(it);
        }
        it = next;
    }
}

void ObjectStore::removePrivateSessionObjects() {
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        const auto next = std::next(it);
        if (it->second.owner != 0 && object_rules::isPrivateObject(it->second.attrs)) {
            drop(it);
        }
        it = next;
    }
}

// Deletes every file in the object folder except those of hardware-feature objects, then drops
// every other token entry. A folder that does not exist counts as empty, and subfolders are left
// in place.
void ObjectStore::removeAllTokenObjects() {
    refresh();
    std::set<std::string> kept;
    for (const auto& kv : m_entries) {
        if (kv.second.owner == 0 && object_rules::isHardwareFeature(kv.second.attrs)) {
            kept.insert(kv.second.uid + kSuffix);
        }
    }
    // Every other file goes, also those left out when read (a key in the clear, a damaged file)
    // and the leftovers of killed writers: none may keep a key behind.
    std::vector<std::string> names;
    try {
        names = readFolder(m_folder);
    } catch (const StorageError& e) {
        require(e.error() == ENOENT, CKR_DEVICE_ERROR);
    }
    for (const std::string& name : names) {
        const std::string path = m_folder + "/" + name;
        if (kept.count(name) == 0 && unlink(path.c_str()) != 0) {
            require(errno == ENOENT || errno == EISDIR, CKR_DEVICE_ERROR);
        }
    }
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        const auto next = std::next(it);
        if (it->second.owner == 0 && kept.count(it->second.uid + kSuffix) == 0) {
            drop(it);
        }
        it = next;
    }
    m_damaged.clear();
}

// Token and session objects alike, in ascending handle order.
std::vector<CK_OBJECT_HANDLE> ObjectStore::handles() const {
    std::vector<CK_OBJECT_HANDLE> out;
    out.reserve(m_entries.size());
    for (const auto& kv : m_entries) {
        out.push_back(kv.first);
    }
    return out;
}

// Only persist and a pair write set an entry's size, so the total counts the file bytes of token
// objects.
size_t ObjectStore::storedBytes() const {
    size_t total = 0;
    for (const auto& kv : m_entries) {
        total += kv.second.size;
    }
    return total;
}

}  // namespace softtoken
