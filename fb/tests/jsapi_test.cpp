// Scriptable objects through invoke-by-name: argument checks, standard members, attributes and
// properties, promise results, staged conversion of page objects, the browser host.
#include "BrowserHost.h"
#include "FactoryBase.h"
#include "Probe.h"
#include "ScriptAccess.h"
#include "ScriptObject.h"
#include "convert.h"
#include "whenAll.h"
#include "support/test-folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using FB::ScriptCall;
using State = FB::ScriptCall::State;

// Fixture giving each test its own host and a Probe bound to it, so queued events, console and
// wake handlers and a shut-down host never carry over from one test into the next.
class JsapiTest : public ::testing::Test {
protected:
    // Declared before probe because members are initialized in declaration order and the Probe
    // constructor takes this host.
    FB::BrowserHostPtr host = std::make_shared<FB::BrowserHost>();
    std::shared_ptr<Probe> probe = std::make_shared<Probe>(host);
};

TEST_F(JsapiTest, ArgumentChecksComeInPositionOrder) {
    const FB::VariantMap options{{"k", "v"}};
    // Each row gives the arguments for "shape", the state the call must end in, and the result
    // text or thrown message. Argument 2 is optional, so {1} passes it and fails first at argument
    // 3.
    struct Case {
        FB::VariantList args;
        State state;
        const char* text;  // result or message
    } cases[] = {
        {{1, "x", options}, State::resolved, "1|x|k=v;"},
        {{1, FB::FBNull(), options}, State::resolved, "1|none|k=v;"},
        {{1, FB::variant(), FB::ScriptObject::makeObject(host, {{"n", 2}})},
         State::resolved,
         "1|none|n=2;"},
        {{1, "x", options, 4}, State::thrown, "Too many arguments, expected 3."},
        {{1}, State::thrown, "Error: Argument 3 is not optional."},
        {{}, State::thrown, "Error: Argument 1 is not optional."},
        // An earlier failure is reported in place of the surplus argument.
        {{"one", "x", options, 4},
         State::thrown,
         "Invalid argument conversion from string to unsigned long at index 1"},
        {{1, "x", "text"},
         State::thrown,
         "Invalid argument conversion from string to VariantMap at index 3"},
        {{1, FB::ScriptObject::makeObject(host, {}), options},
         State::thrown,
         "Invalid argument conversion from object to string at index 2"},
    };
    // Resolved rows compare the returned text; thrown rows compare the message. For example, {1,
    // null, options} leaves the optional empty, so shape prints "none" and returns "1|none|k=v;".
    for (const auto& c : cases) {
        const auto call = ScriptCall::invoke(probe, "shape", c.args);
        // ASSERT so a row in the wrong state stops before value() is read; the streamed text names
        // the row and the message actually produced.
        ASSERT_EQ(call->state(), c.state) << c.text << " / " << call->message();
        EXPECT_EQ(c.state == State::resolved ? call->value().convert_cast<std::string>()
                                             : call->message(),
                  c.text);
    }
    // A method with no parameters still rejects surplus arguments, reporting an expected count of
    // 0.
    EXPECT_EQ(ScriptCall::invoke(probe, "nothing", {1})->message(),
              "Too many arguments, expected 0.");
    EXPECT_EQ(ScriptCall::invoke(probe, "nothing", {})->state(), State::resolved);
    // An unknown method name ends the call in the thrown state rather than throwing out of invoke.
    EXPECT_EQ(ScriptCall::invoke(probe, "absent", {})->state(), State::thrown);
}

TEST_F(JsapiTest, StandardMembersAttributesAndProperties) {
    // toString and the "value" property give the same fixed description for any JSAPIAuto object.
    EXPECT_EQ(ScriptCall::invoke(probe, "toString", {})->value().cast<std::string>(),
              "<JSAPI-Auto Javascript Object>");
    EXPECT_EQ(ScriptCall::get(probe, "value")->value().cast<std::string>(),
              "<JSAPI-Auto Javascript Object>");
    EXPECT_TRUE(ScriptCall::get(probe, "valid")->value().cast<bool>());
    // Reading an unknown property yields an empty variant, while writing one throws
    // invalid_member.
    EXPECT_TRUE(ScriptCall::get(probe, "unknown")->value().empty());

    EXPECT_EQ(ScriptCall::get(probe, "FIXED")->value().cast<int>(), 7);
    // A direct write to the read-only attribute throws script_error with the attribute's name in
    // the text.
    try {
        FB::setPropertyByName(probe, "FIXED", 8);
        FAIL() << "read-only attribute written";
    } catch (const FB::script_error& e) {
        EXPECT_STREQ(e.what(), "Cannot set read-only property FIXED");
    }
    // Writing through the setAttribute method fails with the same message, and getAttribute shows
    // the value is still 7.
    const auto viaMethod = ScriptCall::invoke(probe, "setAttribute", {"FIXED", 9});
    EXPECT_EQ(viaMethod->message(), "Cannot set read-only property FIXED");
    EXPECT_EQ(ScriptCall::invoke(probe, "getAttribute", {"FIXED"})->value().cast<int>(), 7);

    // "loose" was registered with false as its last argument, and unlike FIXED it accepts the
    // write.
    FB::setPropertyByName(probe, "loose", 5);
    EXPECT_EQ(ScriptCall::get(probe, "loose")->value().cast<int>(), 5);
    EXPECT_THROW(FB::setPropertyByName(probe, "unknown", 1), FB::invalid_member);

    // The member list holds the standard members, the attributes and the registered methods
    // together.
    const auto names = probe->getMemberNames();
    for (const char* name :
         {"toString", "getAttribute", "setAttribute", "value", "valid", "FIXED", "shape"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    }
}

TEST_F(JsapiTest, PromiseResultsSettleOnTheBrowserThreadQueue) {
    // "later" only schedules its resolution, so the call stays pending until the host queue runs
    // that one event.
    const auto call = ScriptCall::invoke(probe, "later", {"soon"});
    EXPECT_EQ(call->state(), State::pending);
    // processEvents returns how many queued events it ran.
    EXPECT_EQ(host->processEvents(), 1u);
    ASSERT_EQ(call->state(), State::resolved);
    EXPECT_EQ(call->value().cast<std::string>(), "soon!");
}

TEST_F(JsapiTest, StagedConversionOfPageObjects) {
    const auto inner = FB::ScriptObject::makeArray(host, {"a", "b"});
    const auto outer = FB::ScriptObject::makeObject(host, {{"list", inner}, {"n", 3}});

    // convertToMap reads the page object as a queued event, so the map stays empty until
    // processEvents runs it.
    FB::VariantMap map;
    FB::convertToMap(outer).then([&](const FB::VariantMap& m) { map = m; });
    EXPECT_TRUE(map.empty());  // read on the browser thread, not during the call
    host->processEvents();
    ASSERT_EQ(map.size(), 2u);
    // Of the two entries, "n" comes back as a plain int; "list" is converted by a second call
    // below.
    EXPECT_EQ(map["n"].cast<int>(), 3);

    FB::VariantList list;
    // The nested list gets its own conversion and its own pump of the queue before its size is
    // checked.
    FB::convertToList(map["list"]).then([&](const FB::VariantList& l) { list = l; });
    host->processEvents();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].cast<std::string>(), "b");

    // Already converted containers and empty references complete at once.
    bool direct = false;
    // A variant already holding a VariantMap resolves at once, so the continuation has run before
    // then() returns.
    FB::convertToMap(FB::VariantMap{{"x", 1}}).then([&](const FB::VariantMap& m) {
        direct = m.size() == 1;
    });
    EXPECT_TRUE(direct);
    bool empty = false;
    // An empty page reference gives an empty list at once, but the same empty reference makes
    // convertToMap throw.
    FB::convertToList(FB::JSObjectPtr()).then([&](const FB::VariantList& l) { empty = l.empty(); });
    EXPECT_TRUE(empty);

    // Anything else fails at once.
    EXPECT_THROW(FB::convertToMap("text"), FB::bad_variant_cast);
    EXPECT_THROW(FB::convertToList(5), FB::bad_variant_cast);
    EXPECT_THROW(FB::convertToMap(FB::JSObjectPtr()), FB::bad_variant_cast);
}

TEST_F(JsapiTest, AFailedReadRejectsTheConversion) {
    const auto gone = FB::ScriptObject::makeObject(host, {{"a", 1}});
    std::string failure;
    auto promise = FB::convertToMap(gone);
    // Success and failure handlers together; failureText turns the exception_ptr into its message.
    promise.then([](const FB::VariantMap&) {},
                 [&](std::exception_ptr e) { failure = FB::failureText(e); });
    // Invalidated after the read is queued but before it runs, so the queued read finds the object
    // gone and rejects.
    gone->invalidate();
    host->processEvents();
    EXPECT_EQ(failure, "The page object is no longer available");

    // A host that shut down reads nothing more; queued reads are dropped and their promises
    // rejected.
    std::string dropped;
    // This read is still queued when the host shuts down; dropping it releases its deferred, which
    // rejects with the same text as a released pending Deferred.
    FB::convertToList(FB::ScriptObject::makeArray(host, {}))
        .then([](const FB::VariantList&) {},
              [&](std::exception_ptr e) { dropped = FB::failureText(e); });
    host->shutdown();
    EXPECT_EQ(dropped, "Deferred object destroyed: 1");
    std::string refused;
    // After shutdown a new conversion is rejected without any pumping of the queue.
    FB::convertToList(FB::ScriptObject::makeArray(host, {}))
        .then([](const FB::VariantList&) {},
              [&](std::exception_ptr e) { refused = FB::failureText(e); });
    EXPECT_EQ(refused, "The browser is no longer available");
}

TEST_F(JsapiTest, BrowserHostRunsEventsInOrderAndSurvivesFailingOnes) {
    std::vector<int> order;
    // Events run in the order queued; the throwing second event is contained and the third still
    // runs.
    host->ScheduleOnMainThread([&]() { order.push_back(1); });
    host->ScheduleOnMainThread([]() { throw std::runtime_error("event failed"); });
    host->ScheduleOnMainThread([&]() {
        order.push_back(3);
        // An event queued while the queue is running is run by the same processEvents call, so the
        // count is 4, counting the failed event.
        host->ScheduleOnMainThread([&]() { order.push_back(4); });
    });
    // isMainThread is false on another thread and true on the thread that runs the test.
    std::thread other([&]() { EXPECT_FALSE(host->isMainThread()); });
    other.join();
    EXPECT_TRUE(host->isMainThread());
    EXPECT_EQ(host->processEvents(), 4u);
    EXPECT_EQ(order, (std::vector<int>{1, 3, 4}));

    std::vector<std::string> console;
    // The sink receives the level and the text separately; warn() passes the level "warn".
    host->setConsoleSink([&](const std::string& level, const std::string& text) {
        console.push_back(level + ":" + text);
    });
    host->warn("careful");
    EXPECT_EQ(console, (std::vector<std::string>{"warn:careful"}));
}

TEST_F(JsapiTest, PumpingWaitsForEventsFromOtherThreadsAndWakesTheEmbedder) {
    std::atomic<int> wakes{0};
    host->setWakeHandler([&]() { ++wakes; });
    // With nothing queued, pumpEvents waits up to its limit and returns 0.
    EXPECT_EQ(host->pumpEvents(std::chrono::milliseconds(1)), 0u);

    bool ran = false;
    // The worker queues an event after a delay, so the pump below must be waiting when it arrives.
    std::thread other([&]() {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        host->ScheduleOnMainThread([&]() { ran = true; });
    });
    // Returns as soon as the event is queued, long before the limit.
    while (!ran) {
        // Loops until the event has run, in case a pump returns without running it.
        host->pumpEvents(std::chrono::seconds(30));
    }
    other.join();
    // The single event queued during this test woke the embedder once.
    EXPECT_EQ(wakes.load(), 1);

    // After shutdown, pumping runs nothing, scheduling reports failure with false, and no wake is
    // sent.
    host->shutdown();
    EXPECT_EQ(host->pumpEvents(std::chrono::seconds(30)), 0u);
    EXPECT_FALSE(host->ScheduleOnMainThread([]() {}));
    EXPECT_EQ(wakes.load(), 1);
}

// Factory that creates no plug-in and only tells module initialization to log to one file at warn
// level.
class LoggingFactory : public FB::FactoryBase {
public:
    explicit LoggingFactory(std::string file) : m_file(std::move(file)) {}
    FB::PluginCorePtr createPlugin(const std::string&) override { return nullptr; }
    void getLoggingMethods(FB::Log::LogMethodList& methods) override {
        methods.emplace_back(FB::Log::LogMethod_File, m_file);
    }
    // With warn as the level, info lines are dropped while warn and error lines are written.
    FB::Log::LogLevel getLogLevel() override { return FB::Log::LogLevel_Warn; }

private:
    std::string m_file;
};

TEST(LogTest, FactoryChoosesFileAndLevel) {
    const std::string templ = testing_support::makeTestFolder("fblog");
    const std::string file = templ + "/plugin.log";

    LoggingFactory factory(file);
    // Logging is set up from the factory here and closed by deinitializeModule before the file is
    // read.
    FB::initializeModule(factory);
    FBLOG_INFO("test", "below the level");
    FBLOG_WARN("test", "kept");
    FBLOG_ERROR("test", "also kept");
    FB::deinitializeModule(factory);

    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str().find("below the level"), std::string::npos);
    // Lines take the form "[level] category: text".
    EXPECT_NE(text.str().find("[warn] test: kept"), std::string::npos);
    EXPECT_NE(text.str().find("[error] test: also kept"), std::string::npos);
    // Removes the temporary folder and the log in it.
    std::filesystem::remove_all(templ);
}

// The log folder is in the user's folder: a pipe planted at a log file's name must not block the
// plug-in (nor take its lines), and a link there must not send them elsewhere.
TEST(LogTest, OnlyARegularFileAtTheLogPathIsWritten) {
    const std::string templ = testing_support::makeTestFolder("fblog");
    const std::string fifo = templ + "/fifo.log";
    const std::string link = templ + "/link.log";
    const std::string elsewhere = templ + "/elsewhere";
    // A named pipe with the log file's name; logging to it must neither block nor put lines into
    // it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A link at the log name pointing to a path that does not exist yet; logging must not create
    // that path.
    std::filesystem::create_symlink(elsewhere, link);
    // A reader keeps a blocking open of the pipe from hanging the test if the fault is back.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    // The reader must be open before the loop, or the later read has nothing to test.
    ASSERT_GE(reader, 0);

    // Each pass initializes logging at one of the two names and writes one warning.
    for (const std::string& file : {fifo, link}) {
        LoggingFactory factory(file);
        FB::initializeModule(factory);
        FBLOG_WARN("test", "a line");
        FB::deinitializeModule(factory);
    }
    char byte = 0;
    // With no writer the non-blocking read returns 0 or -1; a byte read means a log line went into
    // the pipe.
    EXPECT_LE(::read(reader, &byte, 1), 0);
    ::close(reader);
    // The link target still not existing shows that no log line followed the link.
    EXPECT_FALSE(std::filesystem::exists(elsewhere));
    std::filesystem::remove_all(templ);
}

}  // namespace
