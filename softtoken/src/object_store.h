// The objects of one token: token objects kept as one file each under "<token>/objects" (re-read
// when another process changes them) and session objects kept in memory. The secret parts of key
// objects are sealed under the token key in their files; they are open in memory only while the
// user is logged in. Hands out the handles.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "attributes.h"
#include "clear_key_list.h"
#include "file_util.h"
#include "sealing.h"

namespace softtoken {

class ObjectStore final {
public:
    // folder: the object folder; lockFolder: the token folder whose lock serialises its writers.
    ObjectStore(std::string folder, std::string lockFolder);

    // The token the store belongs to (its instance id in the token file). Every write checks,
    // under the folder lock, that the token folder still holds it: a token taken out of its slot,
    // formatted or made anew by another process is CkError(CKR_DEVICE_REMOVED), and nothing is
    // written (nor any folder made) for it.
    void belongTo(std::string instance);

    // Opens the secret parts of the key objects with the token key (the user logged in); a key
    // whose file does not authenticate is left out (and told once on standard error).
    void open(const sealing::Key& tokenKey);
    // Forgets the token key and the open secret parts.
    void close();
    // Which key objects of the earlier form (secret parts in the clear) are read: all of them
    // while the token is of the earlier form; after that only the files of a list that the token
    // key sealed (those a cut-short re-storing left, each with its digest), so that no one can
    // plant a key in the clear later. A key already read that the new rule does not take goes.
    void acceptClearKeys(bool all, clear_key_list::List listed = {});
    // The key files read in the clear that can be sealed under tokenKey, with their digests. One
    // that would pass the largest object file once sealed can never be: it is left out, and told
    // on standard error with its name.
    clear_key_list::List sealableClearKeyFiles(const sealing::Key& tokenKey);
    // True when a token object has a sealed part: the token is not of the earlier form.
    bool holdsSealedParts() const;
    // Re-stores the key objects still in the clear with their secret parts sealed (needs open).
    // A file that cannot be written is told with its name and the reason and stays as it is, in
    // use: the files left in the clear are returned.
    clear_key_list::List sealClearKeys();
    // Completes the pair commits of killed writers and removes their temporary files. The caller
    // holds the folder lock.
    void recoverInterruptedWrites();

    // Picks up objects written, changed or removed by other processes. A damaged object file is
    // left out (and told once on standard error) instead of failing the whole token.
    void refresh();
    // Brings one token object up to date with its file: read again when another process changed
    // it, dropped when another process removed it or left it damaged. No other entry changes, so
    // references to other objects stay valid.
    void reload(CK_OBJECT_HANDLE handle);
    // Stores a completed object; token objects (CKA_TOKEN true) go to disk. Returns its handle.
    // CkError(CKR_USER_NOT_LOGGED_IN) for a key with secret parts while the store is closed; the
    // object rules' CkError for one that would not be read back whole (object_rules::toStoredForm,
    // as every write here: nothing is stored then).
    CK_OBJECT_HANDLE add(Attributes attrs, CK_SESSION_HANDLE owner);
    // Stores two objects (a key pair) as one step: a killed writer leaves both or neither.
    std::pair<CK_OBJECT_HANDLE, CK_OBJECT_HANDLE> addPair(Attributes first, Attributes second,
                                                          CK_SESSION_HANDLE owner);
    // nullptr when the handle is unknown.
    const Attributes* find(CK_OBJECT_HANDLE handle) const;
    CK_SESSION_HANDLE owner(CK_OBJECT_HANDLE handle) const;
    // True when the object's secret parts are sealed and not open (no user logged in).
    bool isClosed(CK_OBJECT_HANDLE handle) const;
    // Changes an object: change is applied to its attributes as its file holds them now, read under
    // the folder lock (another process may have changed it since it was read), and the result is
    // written before the lock goes. change may throw (a change refused): nothing is written then.
    void update(CK_OBJECT_HANDLE handle, const std::function<void(Attributes&)>& change);
    void remove(CK_OBJECT_HANDLE handle);
    void removeSessionObjects(CK_SESSION_HANDLE owner);
    void removeAllSessionObjects();
    // At logout: the session objects that are private (CKA_PRIVATE true).
    void removePrivateSessionObjects();
    // Removes every token object except hardware-feature objects, and every other file of the
    // object folder (those left out when read too). The caller holds the folder lock.
    void removeAllTokenObjects();
    std::vector<CK_OBJECT_HANDLE> handles() const;
    // Bytes used by token objects, for the token's memory figures.
    size_t storedBytes() const;

private:
    struct Entry {
        std::string uid;
        Attributes attrs;
        CK_SESSION_HANDLE owner = 0;
        FileStamp stamp;
        size_t size = 0;
        Bytes sealed;              // the sealed secret parts as in the file
        bool closed = false;       // sealed secret parts not open
        bool clearOnDisk = false;  // an earlier-form key file, secret parts in the clear
        Bytes clearDigest;         // the digest of such a file
    };

    // The folder lock, taken once the folder is seen to hold the store's token.
    FolderLock lockOwnToken() const;
    void makeFolder() const;
    void persist(Entry& entry);
    // The entry of an object file; nothing (after telling why once per file version) when the
    // file is missing or damaged.
    std::optional<Entry> readEntry(const std::string& uid, const FileStamp& stamp);
    // Reads a token object's entry again from its file (always when force, else when the file
    // changed); false when it went (the entry is dropped then).
    bool reread(std::map<CK_OBJECT_HANDLE, Entry>::iterator it, bool force);
    void tell(const std::string& uid, const FileStamp& stamp, const std::string& reason);
    void tellNotSealed(const std::string& uid, const std::string& reason) const;
    void drop(std::map<CK_OBJECT_HANDLE, Entry>::iterator it);
    CK_OBJECT_HANDLE keep(Entry entry);
    std::string pathOf(const std::string& uid) const;
    std::string pairTempOf(const std::string& uid) const;

    std::string m_folder;
    std::string m_lockFolder;
    std::string m_instance;
    sealing::Key m_key;
    bool m_acceptAllClearKeys = true;
    clear_key_list::List m_acceptedClearKeys;
    std::map<CK_OBJECT_HANDLE, Entry> m_entries;
    std::map<std::string, CK_OBJECT_HANDLE> m_byUid;
    // Damaged files already told about, by id, with the version seen.
    std::map<std::string, FileStamp> m_damaged;
    // Why the object folder could not be read, as last told; empty when it could.
    std::string m_folderProblem;
};

// The largest object file read or written: a few times the token's memory in hexadecimal.
constexpr size_t kMaxObjectFileBytes = 4 * 1024 * 1024;

// True for a name the store gives the files of its folder: an object file, a pair-commit marker, a
// pair's file before its commit, and their temporary files.
bool isObjectFolderFileName(const std::string& name);

// A new object id that sorts after the ones made before it.
std::string newObjectUid();
// The two object ids of a pair-commit marker file name ("<id>+<id>.commit"); false for any other
// name.
bool parsePairMarker(const std::string& name, std::string& first, std::string& second);

}  // namespace softtoken
