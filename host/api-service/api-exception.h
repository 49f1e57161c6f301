// The one way the service handlers report a failure to the extension: api::Exception with a
// code and an optional text.
#pragma once

#include <optional>
#include <string>

#include "tvlink_types.h"

[[noreturn]] void throwApiException(api::ErrorCode::type code,
                                    std::optional<std::string> additionalInfo = std::nullopt);
