#include "tv/command_output.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iterator>

#include "tv/private_key_files.h"

namespace tv::files {

namespace {

constexpr const char* kStandardOutput = "standard output";
constexpr const char* kStandardInput = "standard input";

// Every signal that ends a process by default and comes from outside it or from a limit: the
// keyboard's (INT and QUIT), the terminal's and kill's, timers, a closed pipe, the limits of file
// size and processor time, asynchronous I/O, a power failure, the coprocessor's stack, and every
// real-time signal (forEachEndingSignal). Faults of the program itself (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL), its own SIGABRT, SIGTRAP and SIGSYS are left alone.
constexpr int kEndingSignals[] = {SIGINT,    SIGQUIT, SIGTERM, SIGHUP,  SIGUSR1,
                                  SIGUSR2,   SIGALRM, SIGPIPE, SIGXFSZ, SIGXCPU,
                                  SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSTKFLT};

// Calls act with each ending signal (async-signal-safe when act is).
template <typename Act>
void forEachEndingSignal(Act act) {
    for (const int signal : kEndingSignals) {
        act(signal);
    }
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) {
        act(signal);
    }
}

// The temporary files a signal removes: names made before the files are, read by the handler.
std::atomic<const char*> g_removals[8];
static_assert(std::atomic<const char*>::is_always_lock_free, "read in a signal handler");

// While steps run to their end (UninterruptedSteps): how many, and the signal that came meanwhile.
std::atomic<int> g_uninterrupted{0};
std::atomic<int> g_waitingSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "read in a signal handler");

extern "C" void removeTemporariesAndEnd(int signal);

sigset_t endingSignals() {
    sigset_t set;
    sigemptyset(&set);
    forEachEndingSignal([&set](int signal) { sigaddset(&set, signal); });
    return set;
}

// The handler for the signal: the ending signals wait while it runs, and the default action is
// given back on entry.
void handleSignal(int signal) {
    struct sigaction handling {};
    handling.sa_handler = removeTemporariesAndEnd;
    handling.sa_mask = endingSignals();
    handling.sa_flags = SA_RESETHAND;
    ::sigaction(signal, &handling, nullptr);
}

// Unlinks the prepared names, then the signal, its default action given back on entry
// (SA_RESETHAND) and raised again, ends the process as it would have without the handler once
// the handler returns. While steps run to their end the signal is kept for then instead, and
// the handler set again. Nothing here but async-signal-safe calls.
extern "C" void removeTemporariesAndEnd(int signal) {
    if (g_uninterrupted.load() > 0) {
        int none = 0;
        g_waitingSignal.compare_exchange_strong(none, signal);
        handleSignal(signal);
        return;
    }
    for (const std::atomic<const char*>& removal : g_removals) {
        const char* path = removal.load();
        if (path != nullptr) {
            ::unlink(path);
        }
    }
    ::raise(signal);
}

// The handler for each ending signal that the process does not ignore (nohup's SIGHUP stays
// ignored); once.
void installHandlers() {
    static const bool installed = [] {
        forEachEndingSignal([](int signal) {
            struct sigaction current {};
            if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
                handleSignal(signal);
            }
        });
        return true;
    }();
    (void)installed;
}

// The ending signals held back while a temporary file is made and its name handed to the
// handler, so that none comes between the two.
class EndingSignalsHeld {
public:
    EndingSignalsHeld() {
        const sigset_t set = endingSignals();
        ::pthread_sigmask(SIG_BLOCK, &set, &m_before);
    }
    ~EndingSignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &m_before, nullptr); }
    EndingSignalsHeld(const EndingSignalsHeld&) = delete;
    EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;

private:
    sigset_t m_before;
};

// The slot that now holds the name, or -1 when all are taken (the file then stays when a signal
// ends the command).
int prepareRemoval(const char* path) {
    for (size_t slot = 0; slot < std::size(g_removals); ++slot) {
        const char* empty = nullptr;
        if (g_removals[slot].compare_exchange_strong(empty, path)) {
            return static_cast<int>(slot);
        }
    }
    return -1;
}

}  // namespace

UsedFile UsedFile::standardInput() {
    UsedFile used("");
    used.name = kStandardInput;
    used.identity = FileIdentity::ofDescriptor(STDIN_FILENO);
    return used;
}

CommandOutput::CommandOutput(const std::string& path, const std::vector<UsedFile>& uses,
                             const WriteOptions& options, OutputContent content)
    : m_name(path) {
    refuseUsed(FileIdentity(path), uses);
    // A file that must be new replaces nothing; one that is not a regular file is refused below.
    if (content == OutputContent::noKey && options.existing != Existing::keep) {
        const std::string key = privateKeyKindOfFile(path);
        if (!key.empty()) {
            throw FileError(path, FileError::Problem::exists,
                            "holds " + key +
                                ", which the output would replace; give another "
                                "output (or remove the key file first)",
                            EEXIST, "cannot write");
        }
    }
    installHandlers();
    const EndingSignalsHeld held;
    try {
        m_file.emplace(path, options);
    } catch (const FileError& e) {
        throw e.as("cannot write");
    }
    m_removalSlot = prepareRemoval(m_file->temporaryPath().c_str());
}

CommandOutput::CommandOutput(ToStandardOutput, const std::vector<UsedFile>& uses)
    : m_name(kStandardOutput) {
    refuseUsed(FileIdentity::ofDescriptor(STDOUT_FILENO), uses);
}

CommandOutput CommandOutput::standardOutput(const std::vector<UsedFile>& uses) {
    return CommandOutput(ToStandardOutput{}, uses);
}

CommandOutput::~CommandOutput() {
    // The temporary file goes before its name is taken from the handler.
    m_file.reset();
    if (m_removalSlot >= 0) {
        g_removals[m_removalSlot].store(nullptr);
    }
}

void CommandOutput::refuseUsed(const FileIdentity& output,
                               const std::vector<UsedFile>& uses) const {
    for (const UsedFile& used : uses) {
        if (isSameFile(output, used.identity)) {
            throw FileError(
                m_name, FileError::Problem::exists,
                "is also " + used.name + ", which the command uses; give another output", EINVAL,
                "cannot write");
        }
    }
}

void CommandOutput::write(const void* data, size_t size) {
    try {
        if (m_file) {
            m_file->write(data, size);
        } else {
            writeAll(STDOUT_FILENO, m_name, data, size);
        }
    } catch (const FileError& e) {
        throw e.as("cannot write");
    }
}

void CommandOutput::commit() {
    if (!m_file) {
        return;
    }
    try {
        m_file->commit();
    } catch (const FileError& e) {
        throw e.as("cannot write");
    }
}

UninterruptedSteps::UninterruptedSteps() {
    installHandlers();
    g_uninterrupted.fetch_add(1);
}

UninterruptedSteps::~UninterruptedSteps() {
    if (g_uninterrupted.fetch_sub(1) == 1) {
        // A signal that comes from here on ends the command at once.
        const int signal = g_waitingSignal.exchange(0);
        if (signal != 0) {
            ::raise(signal);
        }
    }
}

void CommandOutput::writeAndCommit(const void* data, size_t size) {
    write(data, size);
    commit();
}

}  // namespace tv::files
