// The process's native-messaging connection on standard input and output: one JSON value per
// frame. The transport reads and writes through the NmConnection interface; tests give it
// string streams.
#pragma once

#include <istream>
#include <optional>
#include <ostream>

#include <nlohmann/json.hpp>

class ApiConnection {
public:
    virtual ~ApiConnection() = default;
};

class NmConnection : public ApiConnection {
public:
    // The next frame's value, or nothing at the end of input.
    virtual std::optional<nlohmann::json> read() = 0;
    // Writes the value as one frame.
    virtual void write(const nlohmann::json& value) = 0;
};

class NmConnectionInstance final : public NmConnection {
public:
    NmConnectionInstance(std::istream* in, std::ostream* out) : m_in(in), m_out(out) {}
    std::optional<nlohmann::json> read() override;
    void write(const nlohmann::json& value) override;

private:
    std::istream* m_in;
    std::ostream* m_out;
};

// The process's one connection over standard input and output. The first call prepares the
// standard streams: SIGPIPE is ignored, and descriptor 1 is moved to a private descriptor while
// descriptor 1 itself is pointed at standard error, so that only frames reach the browser.
// Failures throw RuntimeException ("_fileno failure", "_setmode failure").
NmConnection& nmConnection();
