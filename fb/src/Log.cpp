/*
 * Process-wide logging through one mutex-guarded set of sinks: standard error and any number of
 * append-mode files. initLogging configures the sinks and stopLogging resets them. Before
 * initLogging and after stopLogging, lines not below LogLevel_Warn go to standard error. write
 * filters by level, stamps each line in UTC and sends it to the console if enabled and to each
 * open file, flushing files at once.
 */
#include "Log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <memory>
#include <mutex>

#include "tv/safe_files.h"

namespace FB {
namespace Log {

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using LogFile = std::unique_ptr<std::FILE, FileCloser>;

// Log files lie in the user's folder: a pipe planted at the name must not block the plug-in and
// a link must not send the lines elsewhere; only a regular file is kept.
LogFile openLogFile(const std::string& path) {
    try {
        tv::files::Descriptor fd = tv::files::openForAppending(path, 0600);
        // On success the FILE takes over the descriptor, so the Descriptor gives it up; when
        // fdopen fails it keeps it and the null result is returned.
        LogFile file(::fdopen(fd.get(), "a"));
        if (file) {
            fd.release();
        }
        return file;
    } catch (const tv::files::FileError&) {
        // An open failure yields null, and initLogging then skips that target while keeping the
        // other sinks.
        return nullptr;
    }
}

struct Sinks {
    std::mutex mutex;
    bool console = true;
    std::vector<LogFile> files;
    LogLevel level = LogLevel_Warn;
};

Sinks& sinks() {
    static Sinks instance;
    return instance;
}

const char* levelName(LogLevel level) {
    switch (level) {
        case LogLevel_Trace:
            return "trace";
        case LogLevel_Debug:
            return "debug";
        case LogLevel_Info:
            return "info";
        case LogLevel_Warn:
            return "warn";
        case LogLevel_Error:
            return "error";
    }
    return "log";
}

}  // namespace

void initLogging(const LogMethodList& methods, LogLevel level) {
    Sinks& s = sinks();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Console output is off unless a console method is listed, so a list of files alone logs to
    // files only; files from an earlier call are closed first.
    s.console = false;
    s.files.clear();
    s.level = level;
    for (const auto& [method, target] : methods) {
        if (method == LogMethod_Console) {
            s.console = true;
        } else if (method == LogMethod_File) {
            if (LogFile file = openLogFile(target)) {
                s.files.push_back(std::move(file));
            }
        }
    }
}

void stopLogging() {
    Sinks& s = sinks();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.files.clear();
    s.console = true;
    s.level = LogLevel_Warn;
}

void write(LogLevel level, const std::string& source, const std::string& message) {
    Sinks& s = sinks();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Levels compare as enum values; anything below the configured level is dropped before the
    // timestamp is built.
    if (level < s.level) {
        return;
    }
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    // The stamp format yields 20 characters, within 32 bytes with the terminator; gmtime_r gives
    // UTC.
    char stamp[32] = {};
    std::tm parts{};
    gmtime_r(&now, &parts);
    std::strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H:%M:%SZ", &parts);
    const std::string line =
        std::string(stamp) + " [" + levelName(level) + "] " + source + ": " + message + "\n";
    if (s.console) {
        std::cerr << line << std::flush;
    }
    for (auto& file : s.files) {
        // Each line is flushed right away, so it reaches the file even if the process ends soon
        // after.
        std::fwrite(line.data(), 1, line.size(), file.get());
        std::fflush(file.get());
    }
}

}  // namespace Log
}  // namespace FB
