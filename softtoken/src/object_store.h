// The objects of one token: token objects kept as one file each under "<token>/objects" (re-read
// when another process changes them) and session objects kept in memory. Hands out the handles.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "attributes.h"

namespace softtoken {

class ObjectStore final {
public:
    explicit ObjectStore(std::string folder);

    // Picks up objects written, changed or removed by other processes. A damaged object file is
    // left out (and told once on standard error) instead of failing the whole token.
    void refresh();
    // Brings one token object up to date with its file: read again when another process changed
    // it, dropped when another process removed it or left it damaged. No other entry changes, so
    // references to other objects stay valid.
    void reload(CK_OBJECT_HANDLE handle);
    // Stores a completed object; token objects (CKA_TOKEN true) go to disk. Returns its handle.
    CK_OBJECT_HANDLE add(Attributes attrs, CK_SESSION_HANDLE owner);
    // nullptr when the handle is unknown.
    const Attributes* find(CK_OBJECT_HANDLE handle) const;
    CK_SESSION_HANDLE owner(CK_OBJECT_HANDLE handle) const;
    void update(CK_OBJECT_HANDLE handle, Attributes attrs);
    void remove(CK_OBJECT_HANDLE handle);
    void removeSessionObjects(CK_SESSION_HANDLE owner);
    void removeAllSessionObjects();
    // Removes every token object except hardware-feature objects.
    void removeAllTokenObjects();
    std::vector<CK_OBJECT_HANDLE> handles() const;
    // Bytes used by token objects, for the token's memory figures.
    size_t storedBytes() const;

private:
    struct Entry {
        std::string uid;
        Attributes attrs;
        CK_SESSION_HANDLE owner = 0;
        long long mtime = 0;
        size_t size = 0;
    };

    void persist(Entry& entry);
    // The checked attributes of an object file and its size; nothing (after telling why once per
    // file version) when the file is missing or damaged.
    std::optional<Attributes> readObject(const std::string& uid, long long mtime, size_t& size);
    void drop(std::map<CK_OBJECT_HANDLE, Entry>::iterator it);
    std::string pathOf(const std::string& uid) const;

    std::string m_folder;
    long long m_folderTime = -1;
    std::map<CK_OBJECT_HANDLE, Entry> m_entries;
    std::map<std::string, CK_OBJECT_HANDLE> m_byUid;
    // Damaged files already told about, by id, with the modification time seen.
    std::map<std::string, long long> m_damaged;
};

// A new object id that sorts after the ones made before it.
std::string newObjectUid();

}  // namespace softtoken
