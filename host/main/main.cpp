// tvlink: the native-messaging host of the browser extension. Reads its options, gives the early
// answers (test request, help, version, option error), then runs the host until the extension
// goes.
#include <boost/program_options.hpp>

#include <exception>
#include <iostream>
#include <sstream>
#include <string>

#include "host-exception.h"
#include "logger.h"
#include "log/logging.h"
#include "nm-connection.h"
#include "options.h"
#include "run-server.h"
#include "tv/command_line.h"
#include "tv/standard_descriptors.h"
#include "tvlink-version.h"

namespace {

constexpr const char* kProgram = "tvlink";

std::string usage(const ProgramOptions& programOptions) {
    std::ostringstream text;
    text << "usage: tvlink [options] [ORIGIN ...]\n"
            "The native-messaging host of the Tavinel extension: the browser starts it and\n"
            "speaks native-messaging frames on standard input and output.\n"
         << programOptions.visible() << "\n";
    return text.str();
}

}  // namespace

int main(int argc, char* argv[]) {
    const int closed = tv_open_standard_descriptors();
    const ProgramOptions programOptions;
    boost::program_options::variables_map options;
    try {
        options = programOptions.parse(argc, argv);
    } catch (const boost::program_options::error& e) {
        std::cerr << "Error parsing options: " << e.what() << "." << std::endl;
        std::cerr << usage(programOptions);
        return tv::cli::kExitUsage;
    }
    if (isTestRequest(options)) {
        std::cerr << "The program doesn't contain tests." << std::endl;
        return 1;
    }
    if (options.count("help") != 0) {
        return tv::cli::printHelp(usage(programOptions));
    }
    if (options.count("version") != 0) {
        return tv::cli::printVersion(kProgram, kTvlinkVersion);
    }

    initLogging(LogLevel::info);
    try {
        // Without the browser's input or output there is no one to serve.
        if ((closed & (TV_STANDARD_INPUT_WAS_CLOSED | TV_STANDARD_OUTPUT_WAS_CLOSED)) != 0) {
            throw RuntimeException(__FILE__, __LINE__, "_fileno failure");
        }
        // First of all: from here only frames reach standard output.
        nmConnection();
        runServer(options);
        return 0;
    } catch (const std::exception& e) {
        TVLOG(error) << e.what();
    } catch (...) {
        TVLOG(error) << "tvlink ended by an unknown error";
    }
    return 1;
}
