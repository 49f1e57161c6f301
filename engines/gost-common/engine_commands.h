// Answers to OpenSSL's questions about an engine's command table (first and next command, number
// by name, name, description and flags by number) for an engine that sets
// ENGINE_FLAGS_MANUAL_CMD_CTRL and so gets them in its own control function; OpenSSL answers them
// itself for other engines, with the same results. Used by both engines' control functions, which
// take these questions to see the names a configuration gives them.
#pragma once

#include <openssl/engine.h>

namespace engine_settings {

// ENGINE_CTRL_GET_FIRST_CMD_TYPE to ENGINE_CTRL_GET_CMD_FLAGS.
bool isCommandQuery(int command);

// The answer to a command query from `table` (ended by a zero entry), or -1 with OpenSSL's engine
// error for a name or number that is not in it.
int answerCommandQuery(const ENGINE_CMD_DEFN* table, int command, long number, void* argument);

}  // namespace engine_settings
