#include "Log.h"

#include <chrono>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>

namespace FB {
namespace Log {

namespace {

struct Sinks {
    std::mutex mutex;
    bool console = true;
    std::vector<std::unique_ptr<std::ofstream>> files;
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
    s.console = false;
    s.files.clear();
    s.level = level;
    for (const auto& [method, target] : methods) {
        if (method == LogMethod_Console) {
            s.console = true;
        } else if (method == LogMethod_File) {
            auto file = std::make_unique<std::ofstream>(target, std::ios::app);
            if (*file) {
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

bool isEnabled(LogLevel level) {
    Sinks& s = sinks();
    std::lock_guard<std::mutex> lock(s.mutex);
    return level >= s.level;
}

void write(LogLevel level, const std::string& source, const std::string& message) {
    Sinks& s = sinks();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (level < s.level) {
        return;
    }
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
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
        *file << line << std::flush;
    }
}

}  // namespace Log
}  // namespace FB
