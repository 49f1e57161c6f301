// Raising the services' exception.
#include "api-exception.h"

// Builds api::Exception with the code; a missing text is sent as an empty additionalInfo.
void throwApiException(api::ErrorCode::type code, std::optional<std::string> additionalInfo) {
    api::Exception e;
    e.__set_code(code);
    e.__set_additionalInfo(additionalInfo.value_or(std::string()));
    throw e;
}
