// Whole-file reads and crash-safe replacement of the user's private files (PIN cache, its key),
// over tv/safe_files.h: a new content goes to a new file beside it ("<path>.tmp-" and random
// digits, 0600), is synced, then renamed over the file, so a failed or killed write leaves the
// old content. A replacement's modification time is always later than the old file's. Nothing in
// the user's folder is opened in a way that can block or follow a link. Callers hold the file's
// lock.
#pragma once

#include <cstddef>
#include <string>

namespace privatefiles {

// What a read found at a path.
struct FileContent {
    enum class Shape {
        missing,   // nothing there
        file,      // a regular file, read whole into `bytes`
        notAFile,  // a link, folder, pipe, socket or device: never followed or read
        tooLarge,  // a regular file over the size limit: not read
    };
    Shape shape = Shape::missing;
    std::string bytes;
};

// Reads the regular file at path when it holds at most sizeLimit bytes. Other failures throw
// InternalErrorException.
FileContent read(const std::string& path, size_t sizeLimit);

// Replaces the file's content atomically; the file ends up 0600. Temporary files that killed
// writers left beside it are removed first. Throws InternalErrorException.
void replace(const std::string& path, const std::string& content);

// Whether a new content of size bytes could replace the file now (the folder writable, the room
// there), as replace would: temporary files that killed writers left beside it are removed first,
// then a temporary file of that size is written (piece by piece, in bounded memory), synced and
// removed again. A folder in the file's place, which replace refuses, says no: clearPlace first.
bool canReplace(const std::string& path, size_t size);

// Makes room for a new file at path: temporary files that killed writers left beside it are
// removed (their room given back), and a folder there is removed when empty, else moved aside to
// "<path>.damaged". A link or file stays for replace's rename to take its place (a link is
// replaced, never followed). Throws InternalErrorException.
void clearPlace(const std::string& path);

// Makes the folder (0700) when it does not exist; its parent must exist. Failures are left to
// the first file operation to report.
void makeFolder(const std::string& path);

}  // namespace privatefiles
