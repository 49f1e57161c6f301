// The files a command-line tool writes for the user (tvcrypt, softtoken-util, tvgost-token), over
// tv/safe_files.h: never one of the files the command reads, made beside the target when the
// command starts and put in its place only when all of it is written, and gone when the command
// is interrupted.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "tv/safe_files.h"

namespace tv::files {

// A file a command reads (or writes besides an output), which its outputs may not be: named by
// the user, or standard input. Which file it is counts from when this is made.
struct UsedFile {
    UsedFile(const std::string& path) : name(path), identity(path) {}  // implicit: a name
    UsedFile(const char* path) : UsedFile(std::string(path)) {}
    static UsedFile standardInput();

    std::string name;
    FileIdentity identity;
};

// What a command's output holds, for the files it may replace.
enum class OutputContent {
    // A public key, a signature, a certificate, ciphertext: a file that holds a private or secret
    // key (tv/private_key_files.h) is never replaced by it.
    noKey,
    // What may be a key itself (decrypted text): it replaces what the user names.
    mayBeKey,
};

// The file a command writes at its end, named by the user: checked first, so that a place that
// cannot be written, one of the files the command uses, or a file holding a key that the output
// is not stops the command before it reads or does anything; its new content goes to a temporary
// file beside it, which takes the target's place only when all of it is written, so a failed
// command leaves what was there. When a signal ends the command (one that ends a process by default
// and comes from outside it or a limit, as Ctrl-C, kill, a closed pipe; unless ignored), the
// temporary file goes first and the process ends of the signal. Every failure is a FileError told
// as "cannot write <path>: ...".
class CommandOutput {
public:
    explicit CommandOutput(const std::string& path, const std::vector<UsedFile>& uses = {},
                           const WriteOptions& options = userFile(),
                           OutputContent content = OutputContent::noKey);
    // Standard output instead of a named file, with the same check.
    static CommandOutput standardOutput(const std::vector<UsedFile>& uses = {});
    ~CommandOutput();
    CommandOutput(const CommandOutput&) = delete;
    CommandOutput& operator=(const CommandOutput&) = delete;

    // The path, or "standard output".
    const std::string& target() const { return m_name; }

    void write(const void* data, size_t size);
    // The new content takes the file's place; until then the file keeps what it had.
    void commit();
    void writeAndCommit(const void* data, size_t size);

private:
    struct ToStandardOutput {};
    CommandOutput(ToStandardOutput, const std::vector<UsedFile>& uses);
    void refuseUsed(const FileIdentity& output, const std::vector<UsedFile>& uses) const;

    std::string m_name;
    std::optional<ReplacingFile> m_file;
    int m_removalSlot = -1;  // where the signal handler finds the temporary file's name
};

// Steps that a command, once it has begun them, takes to their end: the second file of a key
// pair after the first, the file of a new key's public part or certificate after the token
// stored the key, the login of a PIN that the token counts first. While an object of this class
// lives, those signals (the ones not ignored) wait, whichever thread they come to; when it goes,
// one that came ends the command as it would have (its temporary files gone first). So nothing is
// left half made.
class UninterruptedSteps {
public:
    UninterruptedSteps();
    ~UninterruptedSteps();
    UninterruptedSteps(const UninterruptedSteps&) = delete;
    UninterruptedSteps& operator=(const UninterruptedSteps&) = delete;
};

}  // namespace tv::files
