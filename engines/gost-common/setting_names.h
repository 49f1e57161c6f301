// Whether a name written for a setting is a form of the setting's name that a person may write:
// the name in other case, with other separators or none ("rand-token", "ENABLE_RAND",
// "randtoken"), up to two letters off ("pkcs11_patth"), with more words ("rand_token_uri") or its
// words in another order ("token_rand"). Used by both engines' control commands to tell a
// misspelled setting from another engine's command.
#pragma once

#include <string_view>

namespace engine_settings {

bool isFormOfName(std::string_view given, std::string_view name);

}  // namespace engine_settings
