// Store files kept while unchanged.
#include "CertificateFileCache.h"

#include <time.h>

namespace CertificateStore {

namespace {

// A file modified this recently may change again within the same tick of the file system's
// clock, which its identity would not show: it is read again next time.
constexpr time_t kSettledSeconds = 2;

bool settled(const FileIdentity& identity, const timespec& now) {
    return identity.modified.tv_sec < now.tv_sec - kSettledSeconds;
}

bool sameOutcome(const CertificateFile& a, const CertificateFile& b) {
    return a.shape == b.shape && a.readError == b.readError &&
           a.certificates.size() == b.certificates.size() && a.skippedBlocks == b.skippedBlocks;
}

}  // namespace

std::shared_ptr<CertificateFileCache> CertificateFileCache::forFolders(
    const std::vector<std::string>& folders) {
    static std::mutex mutex;
    static std::map<std::vector<std::string>, std::shared_ptr<CertificateFileCache>> caches;
    const std::lock_guard<std::mutex> lock(mutex);
    std::shared_ptr<CertificateFileCache>& cache = caches[folders];
    if (!cache) {
        cache = std::make_shared<CertificateFileCache>();
    }
    return cache;
}

CertificateFileCache::Listing::Listing(CertificateFileCache& cache)
    : m_cache(cache), m_lock(cache.m_mutex) {}

CertificateFileCache::Found CertificateFileCache::Listing::read(const std::string& path,
                                                                const FileIdentity& seen) {
    const std::pair<dev_t, ino_t> key(seen.device, seen.inode);
    m_asked.insert(key);
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    Entry* before = nullptr;
    const auto at = m_cache.m_files.find(key);
    if (at != m_cache.m_files.end()) {
        before = &at->second;
        if (before->reusable && before->seen == seen) {
            return {before->file, false};
        }
    }
    auto file = std::make_shared<const CertificateFile>(readCertificateFile(path));
    const bool news =
        before == nullptr || before->seen != seen || !sameOutcome(*before->file, *file);
    Entry& entry = m_cache.m_files[key];
    entry.seen = seen;
    entry.file = file;
    // Kept only when what was read is what the identity names: unchanged between the look and
    // the read, and settled.
    entry.reusable = file->shape == CertificateFile::Shape::certificates &&
                     file->identity == seen && settled(seen, now);
    return {file, news};
}

void CertificateFileCache::Listing::finish() {
    for (auto at = m_cache.m_files.begin(); at != m_cache.m_files.end();) {
        at = m_asked.count(at->first) != 0 ? std::next(at) : m_cache.m_files.erase(at);
    }
}

}  // namespace CertificateStore
