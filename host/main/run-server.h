// The program's work between the options and the exit code: start-up of every part of the host
// in order, the extension's session, and the shut-down in reverse order. Called once by main.
#pragma once

#include <boost/program_options/variables_map.hpp>

// Returns when the extension has gone. A failing start-up step or run leaves by its exception,
// after everything made so far has been undone; a failing undo step is logged.
void runServer(const boost::program_options::variables_map& options);
