// tvplugin-host: the native-messaging host that lets a browser extension put the plug-ins'
// scriptable objects into pages. The extension starts one host per page and plug-in type; the
// host makes one plug-in instance for each object of the page and serves their requests until
// the extension lets the connection go. Standard output carries only frames; log lines go to
// standard error.
#include "frame.h"
#include "host-exception.h"
#include "log/logging.h"
#include "nm-connection.h"
#include "page-sessions.h"
#include "plugin-library.h"
#include "request-queue.h"
#include "tv/command_line.h"
#include "tv/standard_descriptors.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <future>
#include <thread>

namespace {

constexpr const char* kProgram = "tvplugin-host";

constexpr const char* kUsage =
    "usage: tvplugin-host [ORIGIN ...]\n"
    "       tvplugin-host --help | --version\n"
    "The native-messaging host that puts the Tavinel plug-ins into pages. The browser starts it\n"
    "with the caller's origin and speaks native-messaging frames on standard input and output;\n"
    "install its manifest with the installed files or scripts/install-tvplugin-host.sh.\n";

// The plug-ins' token calls would fail with a bare error code: the log says why, once, after the
// first instance was made. By then the plug-in has started the module itself, so the check finds
// it started (CKR_CRYPTOKI_ALREADY_INITIALIZED) and neither starts nor finalises it again on the
// browser thread; only a module the plug-in could not load or start is tried anew.
enum class ModuleCheck { notYet, due, done };
ModuleCheck g_moduleCheck = ModuleCheck::notYet;

void checkModuleOnce() {
    if (g_moduleCheck != ModuleCheck::due) {
        return;
    }
    g_moduleCheck = ModuleCheck::done;
    const std::string problem = pkcs11ModuleProblem(pluginDirectory());
    if (!problem.empty()) {
        TVLOG(error) << problem;
    }
}

std::optional<PluginEntry> loadFor(const std::string& mime) {
    const std::string file = pluginLibraryFor(mime);
    if (file.empty()) {
        return std::nullopt;
    }
    PluginEntry entry = loadPluginEntry(pluginDirectory() + "/" + file);
    if (g_moduleCheck == ModuleCheck::notYet) {
        g_moduleCheck = ModuleCheck::due;
    }
    return entry;
}

// How long the host gives its page objects, once the input has ended, to finish the call they
// are in and be released. The page has gone: a call that never returns (a token module stuck in
// it) must not keep the process, as a browser ends its plug-in process when the page goes.
constexpr std::chrono::seconds kEndGrace{3};

// Runs the browser thread's loop until the reader has ended the connection.
int serve(NmConnection& connection) {
    RequestQueue queue;
    std::promise<void> served;
    std::thread reader([&connection, &queue, ended = served.get_future()]() {
        readRequests(connection, queue);
        if (ended.wait_for(kEndGrace) == std::future_status::timeout) {
            TVLOG(error) << "The page connection ended while a plug-in call was still running: "
                            "ended without waiting for it";
            std::_Exit(1);
        }
    });
    int status = 1;
    {
        bool writable = true;
        const auto send = [&connection, &writable](const nlohmann::json& message) {
            if (!writable) {
                return;
            }
            try {
                connection.write(message);
            } catch (const std::exception& e) {
                // The browser has gone; the reader sees the input end next.
                writable = false;
                TVLOG(warning) << "Cannot write to the browser any more: " << e.what();
            }
        };
        PageSessions sessions(loadFor, send, [&queue]() { queue.wake(); });
        for (;;) {
            RequestQueue::Batch batch = queue.wait();
            for (const Request& request : batch.requests) {
                sessions.handle(request);
                checkModuleOnce();
            }
            sessions.pump();
            if (batch.end) {
                status = *batch.end;
                break;
            }
        }
    }
    served.set_value();
    reader.join();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    const int closed = tv_open_standard_descriptors();
    // The browser passes its own arguments (the origin, and more in some browsers), which are
    // taken as they come; only these two answers come before the frames.
    for (int i = 1; i < argc; ++i) {
        if (tv::cli::isHelp(argv[i])) {
            return tv::cli::printHelp(kUsage);
        }
        if (tv::cli::isVersion(argv[i])) {
            return tv::cli::printVersion(kProgram);
        }
    }
    initLogging(LogLevel::info);
    try {
        // Without the browser's input or output there is no one to serve.
        if ((closed & (TV_STANDARD_INPUT_WAS_CLOSED | TV_STANDARD_OUTPUT_WAS_CLOSED)) != 0) {
            throw RuntimeException(__FILE__, __LINE__, "_fileno failure");
        }
        // First of all: from here on only frames reach standard output.
        NmConnection& connection = nmConnection();
        TVLOG(info) << "Page connection from " << (argc > 1 ? argv[1] : "(no origin)");
        const int status = serve(connection);
        TVLOG(info) << "The page connection ended";
        return status;
    } catch (const std::exception& e) {
        TVLOG(fatal) << e.what();
    } catch (...) {
        TVLOG(fatal) << "Unknown failure";
    }
    return 1;
}
