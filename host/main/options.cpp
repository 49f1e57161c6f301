// Declaration and parsing of tvlink's options.
#include "options.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace po = boost::program_options;

namespace {

constexpr const char* kEnvironmentPrefix = "TVLINK_";
constexpr unsigned kLineLength = 80;

}  // namespace

// Boost.Program_options calls this overload for every value of a PortOption option.
// check_first_occurrence refuses a second "--port", and get_single_string refuses anything but
// exactly one token.
void validate(boost::any& value, const std::vector<std::string>& texts, PortOption*, int) {
    po::validators::check_first_occurrence(value);
    const std::string& text = po::validators::get_single_string(texts);
    // The library's own conversion takes "-1" as 65535 and "70000" as an error only by chance.
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos || std::stoul(text) > 65535) {
        // The checks run in order, so std::stoul only sees one to five decimal digits and can
        // never overflow. For example, "123456" is refused by its length, "65536" by its value,
        // and "00080" passes as 80.
        throw po::invalid_option_value(text);
    }
    value = PortOption{static_cast<uint16_t>(std::stoul(text))};
}

// The help text wraps at 80 columns, and descriptions get at least 40 of them.
ProgramOptions::ProgramOptions() : m_visible("Program options", kLineLength, kLineLength / 2) {
    m_visible.add_options()("help,h", "Show help")("version", "Show the version")(
        "port,p", po::value<PortOption>()->value_name("port"), "Port to listen on");
    po::options_description hidden;
    hidden.add_options()("args", po::value<std::vector<std::string>>());
    // m_all is what parsing uses. Only m_visible, without the hidden "args", reaches the help
    // text.
    m_all.add(m_visible).add(hidden);
    // A count of -1 means no limit, so every positional token, in order, goes to "args".
    m_positional.add("args", -1);
}

po::variables_map ProgramOptions::parse(int argc, const char* const argv[]) const {
    po::variables_map options;
    // Switches that are not declared are kept as unregistered entries, and po::store skips them,
    // so the browser's extra switches never fail the parse.
    po::store(po::command_line_parser(argc, argv)
                  .options(m_all)
                  .positional(m_positional)
                  .allow_unregistered()
                  .run(),
              options);
    // TVLINK_PORT gives "port"; variables with the prefix that name no option (the test-only and
    // module settings) are left alone, and so is "version", an answer to a person only.
    const std::string prefix = kEnvironmentPrefix;
    // Maps a variable to an option name, or to "" to skip it. The prefix match is case-sensitive,
    // so "tvlink_help" is ignored. "TVLINK_PORT" becomes "port" after lower-casing.
    const auto optionOf = [this, &prefix](const std::string& variable) -> std::string {
        if (variable.compare(0, prefix.size(), prefix) != 0) {
            return "";
        }
        std::string name = variable.substr(prefix.size());
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // The false asks for an exact name match, so a variable whose name is only the start of an
        // option's name is not taken.
        return name != "version" && m_all.find_nothrow(name, false) != nullptr ? name : "";
    };
    // po::store keeps values that are already stored, so the command line wins. TVLINK_PORT=4000
    // with "-p 5000" gives 5000.
    po::store(po::parse_environment(m_all, optionOf), options);
    po::notify(options);
    return options;
}

bool isTestRequest(const po::variables_map& options) {
    const auto args = options.find("args");
    if (args == options.end()) {
        return false;
    }
    const auto& values = args->second.as<std::vector<std::string>>();
    // Only the first positional argument counts, compared case-sensitively: "Test" or "test" in
    // second place is no test request.
    return !values.empty() && values.front() == "test";
}

uint16_t listenPort(const po::variables_map& options) {
    const auto port = options.find("port");
    // Without a port, 0 is returned.
    return port == options.end() ? 0 : port->second.as<PortOption>().value;
}
