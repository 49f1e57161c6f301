// Base of the host's own exceptions: the throw site's file and line, and RuntimeException for
// general failures. Only what() is ever logged or reported.
#pragma once

#include <exception>
#include <string>

class Exception : public std::exception {
public:
    Exception(const char* file, int line) : m_file(file), m_line(line) {}
    const char* file() const noexcept { return m_file; }
    int line() const noexcept { return m_line; }

private:
    const char* m_file;
    int m_line;
};

class RuntimeException : public Exception {
public:
    RuntimeException(const char* file, int line, std::string message)
        : Exception(file, line), m_message(std::move(message)) {}
    const char* what() const noexcept override { return m_message.c_str(); }

private:
    std::string m_message;
};
