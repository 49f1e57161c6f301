// tvlink: the native-messaging host of the browser extension. Reads its options, gives the early
// answers (test request, help, option error), then runs the host until the extension goes.
#include <boost/program_options.hpp>

#include <exception>
#include <iostream>

#include "logger.h"
#include "log/logging.h"
#include "nm-connection.h"
#include "options.h"
#include "run-server.h"

int main(int argc, char* argv[]) {
    const ProgramOptions programOptions;
    boost::program_options::variables_map options;
    try {
        options = programOptions.parse(argc, argv);
    } catch (const boost::program_options::error& e) {
        std::cerr << "Error parsing options: " << e.what() << "." << std::endl;
        return 1;
    }
    if (isTestRequest(options)) {
        std::cerr << "The program doesn't contain tests." << std::endl;
        return 1;
    }
    if (options.count("help") != 0) {
        std::cerr << programOptions.visible() << std::endl;
        return 1;
    }

    initLogging(LogLevel::info);
    try {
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
