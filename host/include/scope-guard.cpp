// Where a scope guard tells a failing clean-up.
#include "scope-guard.h"

#include <cstdio>

#include "logger.h"

void StderrScopeReporter::report(const char* text) noexcept {
    std::fprintf(stderr, "%s\n", text);
}

void LogScopeReporter::report(const char* text) noexcept {
    try {
        TVLOG(error) << text;
    } catch (...) {
    }
}
