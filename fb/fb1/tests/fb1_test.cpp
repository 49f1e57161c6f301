// Plug-in 1's framework additions: page values converted synchronously with reads carried to the
// browser thread, refusals once the browser is gone, and page functions called later on the
// browser thread in order.
#include "BrowserHost.h"
#include "fb1/BrowserThread.h"
#include "fb1/InvokeAsync.h"
#include "fb1/JSFunction.h"
#include "ScriptObject.h"
#include "fb1/convert.h"
#include "script_error.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A page object that notes the thread of every read.
class WatchedObject final : public FB::JSObject {
public:
    WatchedObject(const FB::BrowserHostPtr& host, FB::VariantMap properties)
        : m_host(host), m_properties(std::move(properties)) {}
    bool isArray() const override { return false; }
    FB::BrowserHostPtr host() const override { return m_host.lock(); }
    FB::VariantMap readProperties() const override {
        m_readOnMainThread = m_host.lock()->isMainThread();
        ++m_reads;
        return m_properties;
    }
    FB::VariantList readElements() const override { return {}; }

    bool readOnMainThread() const { return m_readOnMainThread; }
    int reads() const { return m_reads; }

private:
    std::weak_ptr<FB::BrowserHost> m_host;
    FB::VariantMap m_properties;
    mutable std::atomic<bool> m_readOnMainThread{false};
    mutable std::atomic<int> m_reads{0};
};

class Fb1Test : public ::testing::Test {
protected:
    // Runs `work` on another thread while this, the browser thread, serves its queue.
    template <typename T>
    T onWorker(std::function<T()> work) {
        auto result = std::async(std::launch::async, std::move(work));
        while (result.wait_for(0s) != std::future_status::ready) {
            host->pumpEvents(1ms);
        }
        return result.get();
    }

    std::string failureOnWorker(std::function<void()> work) {
        return onWorker<std::string>([work]() -> std::string {
            try {
                work();
            } catch (const std::exception& e) {
                return e.what();
            }
            return "no failure";
        });
    }

    FB::BrowserHostPtr host = std::make_shared<FB::BrowserHost>();
};

TEST_F(Fb1Test, PageValuesConvertAsPlugIn1ReadsThem) {
    using FB::variant;
    const auto object = FB::ScriptObject::makeObject(host, {{"a", 1}, {"b", "x"}});
    const auto array = FB::ScriptObject::makeArray(host, {1, "x", true});
    const auto arrayLike =
        FB::ScriptObject::makeObject(host, {{"length", "3"}, {"0", "a"}, {"2", 5}});
    const auto lengthOnly = [this](const variant& length) {
        return variant(FB::ScriptObject::makeObject(host, {{"length", length}}));
    };

    EXPECT_EQ(FB1::convert_cast<FB::VariantMap>(object).size(), 2u);
    EXPECT_EQ(FB1::convert_cast<FB::VariantMap>(FB::VariantMap{{"k", 1}}).count("k"), 1u);
    EXPECT_EQ(FB1::convert_cast<FB::StringList>(array), (FB::StringList{"1", "x", "true"}));
    EXPECT_EQ(FB1::convert_cast<FB::StringList>(FB::VariantList{2, "y"}),
              (FB::StringList{"2", "y"}));

    // Read through "length" and the indices; a missing index reads as undefined.
    const FB::VariantList items = FB1::convert_cast<FB::VariantList>(arrayLike);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].convert_cast<std::string>(), "a");
    EXPECT_TRUE(items[1].empty());
    EXPECT_EQ(items[2].convert_cast<int>(), 5);
    EXPECT_TRUE(FB1::convert_cast<FB::VariantList>(FB::JSObjectPtr()).empty());
    EXPECT_EQ(FB1::convert_cast<FB::JSObjectPtr>(object), object);
    EXPECT_TRUE(FB1::convert_cast<bool>(variant("Yes")));
    EXPECT_EQ(FB1::convert_cast<unsigned long>(variant("48")), 48u);

    const struct {
        std::function<void()> convert;
        const char* message;
    } refusals[] = {
        {[&]() { FB1::convert_cast<FB::VariantMap>(variant("text")); },
         "Invalid variant conversion from string to VariantMap"},
        {[&]() { FB1::convert_cast<FB::JSObjectPtr>(variant(3)); },
         "Invalid variant conversion from int to object"},
        {[&]() { FB1::convert_cast<FB::VariantList>(object); },
         "Invalid variant conversion from undefined to long"},
        {[&]() { FB1::convert_cast<FB::StringList>(arrayLike); },
         "Invalid variant conversion from undefined to string"},
        // A "length" beyond what the object holds is refused before any entry is made: as a
        // number, as text, and one past the properties.
        {[&]() { FB1::convert_cast<FB::VariantList>(lengthOnly(1e7)); },
         "Invalid variant conversion from array-like object of length 10000000 to VariantList"},
        {[&]() { FB1::convert_cast<FB::StringList>(lengthOnly("  7777")); },
         "Invalid variant conversion from array-like object of length 7777 to VariantList"},
        {[&]() { FB1::convert_cast<FB::VariantList>(lengthOnly(2)); },
         "Invalid variant conversion from array-like object of length 2 to VariantList"},
    };
    for (const auto& refusal : refusals) {
        try {
            refusal.convert();
            ADD_FAILURE() << refusal.message;
        } catch (const FB::bad_variant_cast& e) {
            EXPECT_STREQ(e.what(), refusal.message);
        }
    }
}

TEST_F(Fb1Test, ReadsFromAWorkerRunOnTheBrowserThread) {
    const auto object =
        std::make_shared<WatchedObject>(host, FB::VariantMap{{"mode", 2}, {"x", "y"}});
    const FB::VariantMap read =
        onWorker<FB::VariantMap>([&]() { return FB1::convert_cast<FB::VariantMap>(object); });
    EXPECT_EQ(read.at("mode").convert_cast<int>(), 2);
    EXPECT_EQ(object->reads(), 1);
    EXPECT_TRUE(object->readOnMainThread());

    // The page's refusal of a read reaches the worker as it is.
    const auto dropped = FB::ScriptObject::makeArray(host, {1});
    dropped->invalidate();
    EXPECT_EQ(failureOnWorker([&]() { FB1::convert_cast<FB::VariantList>(dropped); }),
              "The page object is no longer available");
}

TEST_F(Fb1Test, ReadsFailOnceTheBrowserIsGone) {
    const auto object = FB::ScriptObject::makeObject(host, {{"a", 1}});
    std::promise<void> queued;
    std::once_flag once;
    host->setWakeHandler([&]() { std::call_once(once, [&]() { queued.set_value(); }); });
    auto waiting = std::async(std::launch::async, [&]() -> std::string {
        try {
            FB1::convert_cast<FB::VariantMap>(object);
        } catch (const FB::script_error& e) {
            return e.what();
        }
        return "read";
    });
    // The read waits in the queue, unserved, until the host shuts down under it.
    queued.get_future().wait();
    host->shutdown();
    EXPECT_EQ(waiting.get(), FB1::kBrowserGone);

    // Later reads are refused at once, on the worker and on the browser thread alike.
    EXPECT_EQ(failureOnWorker([&]() { FB1::convert_cast<FB::VariantMap>(object); }),
              FB1::kBrowserGone);
    EXPECT_THROW(FB1::convert_cast<FB::VariantMap>(object), FB::script_error);
}

TEST_F(Fb1Test, PageFunctionsAreCalledLaterOnTheBrowserThreadInOrder) {
    std::vector<int> calls;
    bool allOnMainThread = true;
    const auto function = FB1::ScriptFunction::make(host, [&](const FB::VariantList& args) {
        allOnMainThread = allOnMainThread && host->isMainThread();
        calls.push_back(args.at(0).convert_cast<int>());
    });
    const auto notAFunction = FB::ScriptObject::makeObject(host, {});
    std::thread worker([&]() {
        for (int i = 0; i < 5; ++i) {
            FB1::InvokeAsync(function, {i});
            // A page object that cannot be called fails on the browser thread alone.
            FB1::InvokeAsync(notAFunction, {i});
        }
    });
    worker.join();
    EXPECT_TRUE(calls.empty());
    host->processEvents();
    EXPECT_EQ(calls, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(allOnMainThread);

    host->shutdown();
    FB1::InvokeAsync(function, {9});
    host->processEvents();
    EXPECT_EQ(calls.size(), 5u);
}

}  // namespace
