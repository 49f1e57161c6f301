// The files of one store's folders as last read, kept while each is unchanged: a page lists a
// store and then asks for its certificates one by one, and each call would otherwise read and
// parse every file again. One cache per process and store (its folders), shared by the store
// objects the core makes per call; a listing holds it for its run.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "CertificateFile.h"

namespace CertificateStore {

class CertificateFileCache {
public:
    // The cache of the store that reads these folders.
    static std::shared_ptr<CertificateFileCache> forFolders(
        const std::vector<std::string>& folders);

    struct Found {
        std::shared_ptr<const CertificateFile> file;
        // Whether the outcome is new for this file: read for the first time, changed, or read
        // with another result than before. A caller reports a file's trouble only then.
        bool news;
    };

    // One listing's use of the cache: holds the cache for its run.
    class Listing {
    public:
        explicit Listing(CertificateFileCache& cache);
        Listing(const Listing&) = delete;
        Listing& operator=(const Listing&) = delete;

        // The file at this path (links followed) that a look just found with this identity: kept
        // from before when it had the same identity then, else read now.
        Found read(const std::string& path, const FileIdentity& seen);
        // At the end of a whole listing: drops every file it did not ask for.
        void finish();

    private:
        CertificateFileCache& m_cache;
        std::lock_guard<std::mutex> m_lock;
        std::set<std::pair<dev_t, ino_t>> m_asked;
    };

private:
    struct Entry {
        FileIdentity seen;  // the file's identity when it was last read
        std::shared_ptr<const CertificateFile> file;
        bool reusable = false;
    };

    std::mutex m_mutex;
    std::map<std::pair<dev_t, ino_t>, Entry> m_files;  // by device and inode
};

}  // namespace CertificateStore
