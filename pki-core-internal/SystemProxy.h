// The user's proxy for plain HTTP, which the time-stamp client sends its requests through: the
// http_proxy (else HTTP_PROXY) environment setting, the Linux stand-in for the system's setting.
#pragma once

#include <string>

// The setting's text unchanged (for example "http://127.0.0.1:8888" or "proxy:3128"); empty when
// none is set.
std::string getSystemProxy();
