#include "journal.h"

#include <algorithm>
#include <cerrno>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

#include "file_util.h"
#include "warning.h"

namespace softtoken {

namespace {
constexpr size_t kMaxJournal = 64 * 1024;
// A longer event (a key's id can be as long as any attribute) is cut short, so that one line
// never takes the journal's room.
constexpr size_t kMaxLine = 1024;
// A longer file is none of the token's: it is started afresh rather than read whole.
constexpr size_t kMaxReadable = 2 * kMaxJournal;
const char kCutMark[] = "...\n";
}  // namespace

Journal::Journal(std::string folder) : m_path(std::move(folder) + "/" + kJournalFileName) {}

void Journal::record(const std::string& event) const {
    char stamp[32] = {};
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    std::string line = std::string(stamp) + " " + event + "\n";
    if (line.size() > kMaxLine) {
        line.resize(kMaxLine - (sizeof kCutMark - 1));
        line += kCutMark;
    }
    Bytes current;
    try {
        current = readFile(m_path, kMaxReadable);
    } catch (const StorageError& e) {
        // None yet, or none of the token's (far too large, a FIFO, a link, a folder): a journal is
        // started afresh. Any other failure (no descriptor left, a read error) says nothing of the
        // journal, which stays as it is; this event goes unrecorded.
        const int error = e.error();
        if (error != ENOENT && error != EFBIG && error != ELOOP && error != EISDIR &&
            error != EINVAL) {
            warn(std::string("event not recorded in the journal: ") + e.what());
            return;
        }
    }
    if (!current.empty() && current.back() != '\n') {
        current.push_back('\n');  // the new line starts a line of its own
    }
    if (current.size() + line.size() > kMaxJournal) {
        // Keep at most the newer half, and no more than leaves room for the new line, from a line
        // start on. The cut is at least one byte in and within the journal, which ends in a line
        // end.
        const size_t cut = std::max(current.size() / 2, current.size() + line.size() - kMaxJournal);
        const auto lineEnd =
            std::find(current.begin() + static_cast<long>(cut - 1), current.end(), '\n');
        current.erase(current.begin(), lineEnd == current.end() ? lineEnd : lineEnd + 1);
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
