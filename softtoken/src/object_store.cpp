#include "object_store.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <set>

#include <openssl/rand.h>
#include <unistd.h>

#include "ck_error.h"
#include "file_util.h"
#include "object_rules.h"

namespace softtoken {

namespace {
std::atomic<CK_OBJECT_HANDLE> g_nextHandle{1};

const std::string kSuffix = ".obj";

bool hasSuffix(const std::string& name) {
    return name.size() > kSuffix.size() &&
           name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}
}  // namespace

std::string newObjectUid() {
    static std::atomic<unsigned> counter{0};
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    unsigned char rnd[4] = {};
    RAND_bytes(rnd, sizeof rnd);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%016llx%04x%02x%02x%02x%02x",
                  static_cast<unsigned long long>(ns), counter.fetch_add(1) & 0xffff, rnd[0],
                  rnd[1], rnd[2], rnd[3]);
    return buf;
}

ObjectStore::ObjectStore(std::string folder) : m_folder(std::move(folder)) {}

std::string ObjectStore::pathOf(const std::string& uid) const {
    return m_folder + "/" + uid + kSuffix;
}

std::optional<Attributes> ObjectStore::readObject(const std::string& uid, long long mtime,
                                                  size_t& size) {
    const std::string path = pathOf(uid);
    try {
        Bytes data = readFile(path);
        size = data.size();
        std::optional<Attributes> attrs;
        try {
            attrs = Attributes::fromJson(std::string(data.begin(), data.end()));
            object_rules::checkStoredObject(*attrs);
        } catch (...) {
            wipe(data);
            if (attrs) {
                attrs->wipeAll();
            }
            throw;
        }
        wipe(data);
        m_damaged.erase(uid);
        return attrs;
    } catch (const std::exception&) {
        if (!fileExists(path)) {
            return std::nullopt;
        }
        const auto told = m_damaged.find(uid);
        if (told == m_damaged.end() || told->second != mtime) {
            m_damaged[uid] = mtime;
            // No reason text: the JSON parser's would quote the file, which may hold key material.
            std::fprintf(stderr, "softtoken: skipped damaged object file %s\n", path.c_str());
        }
        return std::nullopt;
    }
}

void ObjectStore::drop(std::map<CK_OBJECT_HANDLE, Entry>::iterator it) {
    it->second.attrs.wipeAll();
    m_byUid.erase(it->second.uid);
    m_entries.erase(it);
}

void ObjectStore::refresh() {
    const long long folderTime = modificationTime(m_folder);
    std::set<std::string> present;
    for (const std::string& name : listFolder(m_folder)) {
        if (!hasSuffix(name)) {
            continue;
        }
        const std::string uid = name.substr(0, name.size() - kSuffix.size());
        const long long mtime = modificationTime(pathOf(uid));
        const auto known = m_byUid.find(uid);
        if (known != m_byUid.end() && m_entries[known->second].mtime == mtime) {
            present.insert(uid);
            continue;
        }
        const auto damaged = m_damaged.find(uid);
        if (known == m_byUid.end() && damaged != m_damaged.end() && damaged->second == mtime) {
            continue;
        }
        size_t size = 0;
        std::optional<Attributes> attrs = readObject(uid, mtime, size);
        if (!attrs) {
            continue;  // a damaged or vanished file is left out; a known entry of it goes below
        }
        present.insert(uid);
        if (known != m_byUid.end()) {
            Entry& e = m_entries[known->second];
            e.attrs.wipeAll();
            e.attrs = std::move(*attrs);
            e.mtime = mtime;
            e.size = size;
        } else {
            const CK_OBJECT_HANDLE h = g_nextHandle.fetch_add(1);
            m_entries[h] = Entry{uid, std::move(*attrs), 0, mtime, size};
            m_byUid[uid] = h;
        }
    }
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        const auto next = std::next(it);
        if (it->second.owner == 0 && present.count(it->second.uid) == 0) {
            drop(it);
        }
        it = next;
    }
    for (auto it = m_damaged.begin(); it != m_damaged.end();) {
        it = present.count(it->first) == 0 && !fileExists(pathOf(it->first)) ? m_damaged.erase(it)
                                                                             : std::next(it);
    }
    m_folderTime = folderTime;
}

void ObjectStore::reload(CK_OBJECT_HANDLE handle) {
    const auto it = m_entries.find(handle);
    if (it == m_entries.end() || it->second.owner != 0) {
        return;
    }
    const long long mtime = modificationTime(pathOf(it->second.uid));
    if (mtime == it->second.mtime) {
        return;
    }
    size_t size = 0;
    std::optional<Attributes> attrs =
        mtime != 0 ? readObject(it->second.uid, mtime, size) : std::nullopt;
    if (!attrs) {
        drop(it);
        return;
    }
    it->second.attrs.wipeAll();
    it->second.attrs = std::move(*attrs);
    it->second.mtime = mtime;
    it->second.size = size;
}

void ObjectStore::persist(Entry& entry) {
    const std::string json = entry.attrs.toJson();
    Bytes data(json.begin(), json.end());
    writeFileAtomic(pathOf(entry.uid), data);
    entry.size = data.size();
    entry.mtime = modificationTime(pathOf(entry.uid));
    wipe(data);
}

CK_OBJECT_HANDLE ObjectStore::add(Attributes attrs, CK_SESSION_HANDLE owner) {
    const bool onToken = object_rules::isTokenObject(attrs);
    Entry entry{newObjectUid(), std::move(attrs), onToken ? 0 : owner, 0, 0};
    if (onToken) {
        makePrivateDirs(m_folder);
        persist(entry);
    }
    const CK_OBJECT_HANDLE h = g_nextHandle.fetch_add(1);
    m_byUid[entry.uid] = h;
    m_entries[h] = std::move(entry);
    return h;
}

const Attributes* ObjectStore::find(CK_OBJECT_HANDLE handle) const {
    const auto it = m_entries.find(handle);
    return it == m_entries.end() ? nullptr : &it->second.attrs;
}

CK_SESSION_HANDLE ObjectStore::owner(CK_OBJECT_HANDLE handle) const {
    const auto it = m_entries.find(handle);
    return it == m_entries.end() ? 0 : it->second.owner;
}

void ObjectStore::update(CK_OBJECT_HANDLE handle, Attributes attrs) {
    const auto it = m_entries.find(handle);
    require(it != m_entries.end(), CKR_OBJECT_HANDLE_INVALID);
    Attributes previous = std::move(it->second.attrs);
    it->second.attrs = std::move(attrs);
    if (it->second.owner == 0) {
        try {
            persist(it->second);
        } catch (const std::exception&) {
            it->second.attrs = std::move(previous);
            throw CkError(CKR_DEVICE_ERROR);
        }
    }
}

void ObjectStore::remove(CK_OBJECT_HANDLE handle) {
    const auto it = m_entries.find(handle);
    require(it != m_entries.end(), CKR_OBJECT_HANDLE_INVALID);
    if (it->second.owner == 0) {
        const std::string path = pathOf(it->second.uid);
        if (unlink(path.c_str()) != 0 && fileExists(path)) {
            throw CkError(CKR_DEVICE_ERROR);
        }
    }
    it->second.attrs.wipeAll();
    m_byUid.erase(it->second.uid);
    m_entries.erase(it);
}

void ObjectStore::removeSessionObjects(CK_SESSION_HANDLE owner) {
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        if (it->second.owner != 0 && it->second.owner == owner) {
            it->second.attrs.wipeAll();
            m_byUid.erase(it->second.uid);
            it = m_entries.erase(it);
        } else {
            ++it;
        }
    }
}

void ObjectStore::removeAllSessionObjects() {
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        if (it->second.owner != 0) {
            it->second.attrs.wipeAll();
            m_byUid.erase(it->second.uid);
            it = m_entries.erase(it);
        } else {
            ++it;
        }
    }
}

void ObjectStore::removeAllTokenObjects() {
    refresh();
    std::vector<CK_OBJECT_HANDLE> doomed;
    for (const auto& kv : m_entries) {
        if (kv.second.owner == 0 && !object_rules::isHardwareFeature(kv.second.attrs)) {
            doomed.push_back(kv.first);
        }
    }
    for (const CK_OBJECT_HANDLE h : doomed) {
        remove(h);
    }
}

std::vector<CK_OBJECT_HANDLE> ObjectStore::handles() const {
    std::vector<CK_OBJECT_HANDLE> out;
    out.reserve(m_entries.size());
    for (const auto& kv : m_entries) {
        out.push_back(kv.first);
    }
    return out;
}

size_t ObjectStore::storedBytes() const {
    size_t total = 0;
    for (const auto& kv : m_entries) {
        total += kv.second.size;
    }
    return total;
}

}  // namespace softtoken
