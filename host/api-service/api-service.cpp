// The API service of the program, over the real token manager, trust store and tokens.
#include "src/api-service-impl.h"

template class ApiServiceTemplate<ApiServiceHelper>;
