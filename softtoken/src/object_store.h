// The objects of one token: token objects kept as one file each under "<token>/objects" (re-read
// when another process changes them) and session objects kept in memory. Hands out the handles.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "attributes.h"

namespace softtoken {

class ObjectStore final {
public:
    explicit ObjectStore(std::string folder);

    // Picks up objects written, changed or removed by other processes.
    void refresh();
    // Stores a completed object; token objects (CKA_TOKEN true) go to disk. Returns its handle.
    CK_OBJECT_HANDLE add(Attributes attrs, CK_SESSION_HANDLE owner);
    // nullptr when the handle is unknown.
    const Attributes *find(CK_OBJECT_HANDLE handle) const;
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

    void persist(Entry &entry);
    std::string pathOf(const std::string &uid) const;

    std::string m_folder;
    long long m_folderTime = -1;
    std::map<CK_OBJECT_HANDLE, Entry> m_entries;
    std::map<std::string, CK_OBJECT_HANDLE> m_byUid;
};

// A new object id that sorts after the ones made before it.
std::string newObjectUid();

} // namespace softtoken
