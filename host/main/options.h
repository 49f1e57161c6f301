// tvlink's command line and "TVLINK_" environment: "help", "version", "port" and the positional
// arguments that the browser passes ("args"). Read by the program's entry point.
#pragma once

#include <boost/program_options.hpp>

#include <cstdint>

// A TCP port given as an option: decimal digits only, at most 65535.
struct PortOption {
    uint16_t value = 0;
};

// Refuses "-1", "70000", "0x10" and the like with the option library's invalid-value error.
void validate(boost::any& value, const std::vector<std::string>& texts, PortOption*, int);

class ProgramOptions {
public:
    ProgramOptions();

    // Parses the command line, then the environment; a value from the command line is final.
    // Options that are not declared are skipped. Throws boost::program_options::error.
    boost::program_options::variables_map parse(int argc, const char* const argv[]) const;

    // The group that the help text shows.
    const boost::program_options::options_description& visible() const { return m_visible; }

private:
    boost::program_options::options_description m_visible;
    boost::program_options::options_description m_all;
    boost::program_options::positional_options_description m_positional;
};

// The first positional argument is exactly "test".
bool isTestRequest(const boost::program_options::variables_map& options);
// The port to listen on; 0 (the system chooses) when none was given.
uint16_t listenPort(const boost::program_options::variables_map& options);
