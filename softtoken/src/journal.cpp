#include "journal.h"

#include <ctime>

#include <fcntl.h>
#include <unistd.h>

#include "file_util.h"

namespace softtoken {

namespace {
constexpr size_t kMaxJournal = 64 * 1024;
// A longer file is none of the token's: it is started afresh rather than read whole.
constexpr size_t kMaxReadable = 2 * kMaxJournal;
}  // namespace

Journal::Journal(std::string folder) : m_path(std::move(folder) + "/journal.log") {}

void Journal::record(const std::string& event) const {
    char stamp[32] = {};
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    const std::string line = std::string(stamp) + " " + event + "\n";
    Bytes current;
    try {
        current = readFile(m_path, kMaxReadable);
    } catch (const std::exception&) {
    }
    if (current.size() + line.size() > kMaxJournal) {
        // Keep the newer half, cut at a line start.
        size_t cut = current.size() / 2;
        while (cut < current.size() && current[cut - 1] != '\n') {
            ++cut;
        }
        current.erase(current.begin(), current.begin() + static_cast<long>(cut));
    }
    current.insert(current.end(), line.begin(), line.end());
    try {
        writeFileAtomic(m_path, current);
    } catch (const std::exception&) {
        // The journal is best effort: a full disk must not fail the operation it describes.
    }
}

Bytes Journal::read() const {
    try {
        return readFile(m_path, kMaxReadable);
    } catch (const std::exception&) {
        return Bytes();
    }
}

void Journal::clear() const {
    unlink(m_path.c_str());
}

}  // namespace softtoken
