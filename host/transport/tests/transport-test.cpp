// Handshake, read loop and channel behaviour of the transport over in-memory streams.
#include <gtest/gtest.h>
#include <thrift/transport/TTransportException.h>

#include <sstream>
#include <vector>

#include "frame.h"
#include "host-exception.h"
#include "transport.h"

using apache::thrift::transport::TTransportException;
using nlohmann::json;

namespace {

// The peer's handshake shared by most tests. It names transport version 3, so it passes only when
// the version check is skipped. Its paths are non-empty, which shows they are taken from the peer
// and not from the host's empty ones.
const json kPeerHandshake = {
    {"type", 0},
    {"transportVersion", {{"major", 3}, {"minor", 0}, {"patch", 0}}},
    {"apiVersion", {{"major", 2}, {"minor", 0}, {"patch", 0}}},
    {"paths", {{"loginPage", "https://ext/login"}, {"errorPage", "https://ext/#err"}}}};

// Joins each value as one frame, in order, into the bytes that a Peer feeds the transport as its
// input.
std::string frames(const std::vector<json>& values) {
    std::ostringstream out;
    for (const auto& v : values) {
        writeFrame(out, v);
    }
    return out.str();
}

// Decodes the host's output frame by frame until readFrame yields nothing. Index 0 is the host's
// handshake, which the Transport constructor writes before anything else.
std::vector<json> written(const std::ostringstream& out) {
    std::istringstream in(out.str());
    std::vector<json> values;
    while (auto v = readFrame(in)) {
        values.push_back(*v);
    }
    return values;
}

// Builds a data message (type 2). Any channel number is accepted, so the tests can also build
// messages that the transport must refuse.
json data(int channel, json payload) {
    return {{"type", 2}, {"channel", channel}, {"payload", std::move(payload)}};
}

// An in-memory peer. `in` holds the frames the transport will read and `out` collects what it
// writes. Members are built in declaration order, so both streams exist before `connection` takes
// their addresses.
struct Peer {
    explicit Peer(const std::vector<json>& messages)
        : in(frames(messages)), connection(&in, &out) {}
    std::istringstream in;
    std::ostringstream out;
    NmConnectionInstance connection;
};

// Reads one byte per call until read returns anything but 1. The result is every byte the channel
// hands out before it reports its end with 0.
std::string readAllBytes(ApiTransport& channel) {
    std::string text;
    uint8_t byte;
    while (channel.read(&byte, 1) == 1) {
        text.push_back(char(byte));
    }
    return text;
}

// The host's own handshake is the first thing written. Its keys come out in sorted order and its
// paths are empty, while the paths kept are the peer's.
TEST(Transport, HandshakeBytesAndPaths) {
    Peer peer(std::vector<json>{kPeerHandshake});
    Transport transport(peer.connection, true);
    const std::string expected =
        R"({"apiVersion":{"major":2,"minor":0,"patch":0},"paths":{"errorPage":"","loginPage":""},)"
        R"("transportVersion":{"major":2,"minor":0,"patch":0},"type":0})";
    // This guards the prefix below: 146 is 0x92, so the four-byte little-endian length is
    // "\x92\x00\x00\x00".
    ASSERT_EQ(expected.size(), 146u);
    EXPECT_EQ(peer.out.str(), std::string("\x92\x00\x00\x00", 4) + expected);
    EXPECT_EQ(transport.paths().first, "https://ext/login");
    EXPECT_EQ(transport.paths().second, "https://ext/#err");
}

TEST(Transport, HandshakeFailures) {
    json noErrorPage = kPeerHandshake;
    noErrorPage["paths"].erase("errorPage");
    json badApi = kPeerHandshake;
    // The transport major is set to 2, so the transport version passes and the check goes on to
    // fail on the negative API patch.
    badApi["transportVersion"]["major"] = 2;
    badApi["apiVersion"]["patch"] = -1;
    // Version parts that are no int: never truncated (2.5 read as 2) or converted out of range.
    json fractionalMajor = kPeerHandshake;
    fractionalMajor["transportVersion"]["major"] = 2.5;
    json hugeMajor = kPeerHandshake;
    hugeMajor["transportVersion"]["major"] = 1e300;
    json hugeApiMinor = kPeerHandshake;
    // The transport major must be 2 here too, so that `supported` gets past the transport version
    // and the API minor is the part refused.
    hugeApiMinor["transportVersion"]["major"] = 2;
    hugeApiMinor["apiVersion"]["minor"] = -1e300;
    // `check` is passed as skipVersionCheck: true skips the version tests. That is why the
    // unchanged kPeerHandshake with transport version 3 fails only when it is false.
    const struct {
        const char* name;
        std::vector<json> messages;
        bool check;
        const char* text;  // nullptr: the JSON library's error
    } cases[] = {
        {"EOF", {}, true, "Unexpected EOF during handshake"},
        {"close first", {{{"type", 1}}}, true, "Wrong transport message: handshake was expected"},
        {"no errorPage", {noErrorPage}, true, nullptr},
        {"transport version 3 checked", {kPeerHandshake}, false, "Unsupported transport version"},
        {"negative api patch checked", {badApi}, false, "Unsupported API version"},
        {"transport major 2.5", {fractionalMajor}, false, nullptr},
        {"transport major 1e300", {hugeMajor}, false, nullptr},
        {"api minor -1e300", {hugeApiMinor}, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer(c.messages);
        if (c.text == nullptr) {
            // The constructor throws before it returns, so the temporary is never used; only the
            // exception type is checked.
            EXPECT_THROW(Transport(peer.connection, c.check), json::exception);
            continue;
        }
        try {
            Transport transport(peer.connection, c.check);
            ADD_FAILURE() << "no exception";
        } catch (const RuntimeException& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
    }
}

// Each bad message comes after a queued channel-0 payload and before a valid channel-1 message.
// run must throw on the bad message, so the channel-1 message is never read.
TEST(Transport, LoopErrorsCloseBothChannels) {
    // A null `text` expects the JSON library's exception, for example a "type" given as a string.
    // The integer cases sit just outside int's range, 2^32 and -2^31-1, or are not whole numbers.
    const struct {
        const char* name;
        json message;
        const char* text;
    } cases[] = {
        {"channel 2", data(2, json::array()), "Wrong transport message: wrong data channel"},
        {"channel -1", data(-1, json::array()), "Wrong transport message: wrong data channel"},
        {"type 0 again", kPeerHandshake, "Wrong transport message: unexpected type of message"},
        {"type 7", {{"type", 7}}, "Wrong transport message: unexpected type of message"},
        {"type as text", {{"type", "2"}}, nullptr},
        // Not truncated into a close message or channel 0.
        {"type 1.5", {{"type", 1.5}}, "Wrong transport message: \"type\" is not an integer"},
        {"type true", {{"type", true}}, "Wrong transport message: \"type\" is not an integer"},
        {"channel 2^32",
         {{"type", 2}, {"channel", 4294967296u}, {"payload", json::array()}},
         "Wrong transport message: \"channel\" is not an integer"},
        {"channel 0.5",
         {{"type", 2}, {"channel", 0.5}, {"payload", json::array()}},
         "Wrong transport message: \"channel\" is not an integer"},
        {"channel -2^31-1",
         {{"type", 2}, {"channel", -2147483649LL}, {"payload", json::array()}},
         "Wrong transport message: \"channel\" is not an integer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer(std::vector<json>{kPeerHandshake, data(0, json::array({1})), c.message,
                                    data(1, json::array())});
        Transport transport(peer.connection, true);
        if (c.text) {
            try {
                transport.run();
                ADD_FAILURE() << "no exception";
            } catch (const RuntimeException& e) {
                EXPECT_STREQ(e.what(), c.text);
            }
        } else {
            EXPECT_THROW(transport.run(), json::exception);
        }
        // The queued payload is never delivered once the channel is closed.
        uint8_t byte;
        // No read of [1] had started, so nothing of it is left to finish and read returns 0 at
        // once.
        EXPECT_EQ(transport.apiTransport()->read(&byte, 1), 0u);
        EXPECT_EQ(transport.eventTransport()->read(&byte, 1), 0u);
    }
}

TEST(Transport, AFloodedChannelEndsTheTransport) {
    std::vector<json> messages{kPeerHandshake};
    // The loop bound `<=` pushes kMaxQueued+1 payloads with nothing reading them. The last push
    // finds the channel full, and run throws.
    for (std::size_t i = 0; i <= ApiTransport::kMaxQueued; ++i) {
        messages.push_back(data(1, json::array({i})));
    }
    Peer peer(messages);
    Transport transport(peer.connection, true);
    try {
        transport.run();
        ADD_FAILURE() << "no exception";
    } catch (const RuntimeException& e) {
        EXPECT_STREQ(e.what(), "Wrong transport message: too many unread messages");
    }
    uint8_t byte;
    // Channel 1 still ends, because run closes both channels on every way out, including this
    // throw.
    EXPECT_EQ(transport.eventTransport()->read(&byte, 1), 0u);
}

// The peer's first close makes run answer with the host's close and return. The explicit close()
// afterwards writes nothing, so the output holds only the handshake and one close message.
TEST(Transport, CloseIsAnsweredOnceAndLaterSendsFail) {
    Peer peer(std::vector<json>{kPeerHandshake, {{"type", 1}}, {{"type", 1}}});
    Transport transport(peer.connection, true);
    transport.run();
    transport.close();
    EXPECT_THROW(transport.send(0, json::array()), TTransportException);
    const auto out = written(peer.out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1], json({{"type", 1}}));
    // The second close message of the peer was never read.
    EXPECT_TRUE(readFrame(peer.in).has_value());
}

// Two stray bytes are appended after the handshake frame. The input then ends inside a frame, and
// run is still expected to return without throwing.
TEST(Transport, EndOfInputEndsQuietly) {
    Peer peer(std::vector<json>{kPeerHandshake});
    peer.in.str(peer.in.str() + "\x02\x00");
    Transport transport(peer.connection, true);
    EXPECT_NO_THROW(transport.run());
    // run returned on end of input without sending close, so the host is not closed and send still
    // writes.
    transport.send(1, json::array({"reply"}));
    const auto out = written(peer.out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1], data(1, json::array({"reply"})));
}

TEST(ApiTransport, ReadsOnePayloadAtATimeAndSendsWhatWasWritten) {
    Peer peer(std::vector<json>{kPeerHandshake});
    Transport transport(peer.connection, true);
    auto channel = transport.apiTransport();
    EXPECT_TRUE(channel->push(json::array({1, "ab"})));
    EXPECT_TRUE(channel->push(json::array({2})));
    uint8_t buffer[64];
    // The first payload serialises to 8 bytes, which is below the 64 asked for. read still stops
    // at the end of that payload.
    const uint32_t got = channel->read(buffer, sizeof buffer);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), got), R"([1,"ab"])");
    EXPECT_EQ(channel->read(buffer, 2), 2u);  // the next payload, never spanning two
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 2), "[2");

    const std::string reply = R"([1,"x",2,0,{}])";
    // write only collects bytes. writeEnd sends them as one data message on this channel's number
    // 0 and returns the count sent.
    channel->write(reinterpret_cast<const uint8_t*>(reply.data()), uint32_t(reply.size()));
    EXPECT_EQ(channel->writeEnd(), reply.size());
    const auto out = written(peer.out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1], data(0, json::parse(reply)));

    // Two of the three bytes of "[2]" were already read. Closing the channel leaves the "]"
    // readable before read returns 0.
    channel->markClosed();
    EXPECT_EQ(readAllBytes(*channel), "]");  // the current payload is finished, then 0
}

TEST(ApiTransport, IllFormedUtf8InAReplyGoesOutMended) {
    Peer peer(std::vector<json>{kPeerHandshake});
    Transport transport(peer.connection, true);
    auto channel = transport.apiTransport();
    // An application exception whose text holds a cut character and a stray byte, as Thrift
    // writes it: the bytes as they are.
    const std::string reply = "[1,\"login\",3,7,{\"1\":{\"str\":\"PIN \xC3 \xFF\xD0\xB9\"}}]";
    // The same reply is written twice to show that mending the first one leaves the channel open
    // for the next.
    for (int round = 0; round < 2; ++round) {
        channel->write(reinterpret_cast<const uint8_t*>(reply.data()), uint32_t(reply.size()));
        EXPECT_EQ(channel->writeEnd(), reply.size());
    }
    const auto out = written(peer.out);
    ASSERT_EQ(out.size(), 3u);  // both went out: the channel goes on
    // The cut lead byte and the stray byte each become one U+FFFD, and the complete two-byte
    // character that follows is kept.
    const json mended = json::array(
        {1, "login", 3, 7, {{"1", {{"str", "PIN \xEF\xBF\xBD \xEF\xBF\xBD\xD0\xB9"}}}}});
    EXPECT_EQ(out[1], data(0, mended));
    EXPECT_EQ(out[2], data(0, mended));
}

TEST(ApiTransport, HoldsABoundedNumberOfPayloads) {
    Peer peer(std::vector<json>{kPeerHandshake});
    Transport transport(peer.connection, true);
    auto channel = transport.apiTransport();
    for (std::size_t i = 0; i < ApiTransport::kMaxQueued; ++i) {
        ASSERT_TRUE(channel->push(json::array({i})));
    }
    EXPECT_FALSE(channel->push(json::array({"one too many"})));
    // Sixteen bytes hold the whole first payload, so this one read takes it completely and frees
    // its place in the queue.
    uint8_t buffer[16];
    EXPECT_EQ(channel->read(buffer, sizeof buffer), 3u);  // "[0]" taken: room for one more
    EXPECT_TRUE(channel->push(json::array({"fits"})));
}

}  // namespace
