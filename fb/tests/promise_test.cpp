// Deferred and Promise: settling once, continuations, the release of a pending deferred, invalid
// promises, waiting on several, and settling from another thread.
#include "Deferred.h"
#include "ScriptAccess.h"
#include "whenAll.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// Continuations attached before settling run in attach order; only the first resolve returns true,
// and later resolve or reject calls return false and change nothing.
TEST(PromiseTest, SettlesOnceAndRunsContinuationsInOrder) {
    FB::Deferred<int> deferred;
    std::vector<std::string> seen;
    deferred.promise().then([&](int v) { seen.push_back("a" + std::to_string(v)); });
    deferred.promise().then([&](int v) { seen.push_back("b" + std::to_string(v)); });
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(deferred.resolve(5));
    EXPECT_FALSE(deferred.resolve(6));
    EXPECT_FALSE(deferred.reject(std::runtime_error("late")));
    // Attached after settling: runs at once.
    deferred.promise().then([&](int v) { seen.push_back("c" + std::to_string(v)); });
    // "c5" shows a continuation attached after settling runs at once with the settled value.
    EXPECT_EQ(seen, (std::vector<std::string>{"a5", "b5", "c5"}));
}

// A continuation's plain return value becomes the next promise's value (7 doubled gives 14); a
// returned promise makes the chain wait for it, so result stays empty until inner resolves.
TEST(PromiseTest, ThenChainsConvertsAndFollowsPromises) {
    FB::Deferred<int> first;
    FB::Deferred<std::string> inner;
    std::string result;
    first.promise()
        .then([](int v) { return v * 2; })
        .then([&](int v) {
            EXPECT_EQ(v, 14);
            return inner.promise();
        })
        .then([&](const std::string& s) { result = s; });
    first.resolve(7);
    EXPECT_TRUE(result.empty());
    inner.resolve("done");
    EXPECT_EQ(result, "done");
}

// A rejection skips the success handlers down the chain until it reaches a failure handler, which
// gets the original message.
TEST(PromiseTest, RejectionPassesDownTheChain) {
    FB::Deferred<void> deferred;
    bool successRan = false;
    std::string failure;
    deferred.promise()
        .then([&]() { successRan = true; })
        .then([&]() { successRan = true; },
              [&](std::exception_ptr e) { failure = FB::failureText(e); });
    deferred.reject(std::runtime_error("broken"));
    EXPECT_FALSE(successRan);
    EXPECT_EQ(failure, "broken");
}

TEST(PromiseTest, ReleasingAPendingDeferredRejectsItsPromise) {
    std::string failure;
    FB::Promise<int> promise;
    {
        FB::Deferred<int> deferred;
        const FB::Deferred<int> copy = deferred;
        promise = deferred.promise();
        promise.then([](int) {}, [&](std::exception_ptr e) { failure = FB::failureText(e); });
    }
    EXPECT_EQ(failure, "Deferred object destroyed: 1");
    EXPECT_FALSE(promise.isPending());

    // A settled deferred going away changes nothing.
    std::string late;
    {
        // Resolved before leaving scope, so releasing it rejects nothing and the handler sees the
        // resolved value.
        FB::Deferred<int> deferred;
        deferred.resolve(1);
        deferred.promise().then([&](int) { late = "resolved"; },
                                [&](std::exception_ptr) { late = "rejected"; });
    }
    EXPECT_EQ(late, "resolved");
}

TEST(PromiseTest, APromiseWithoutStateIsInvalid) {
    // A default-constructed promise has no state, and then() on it throws runtime_error "Promise
    // invalid".
    const FB::Promise<int> promise;
    EXPECT_FALSE(promise.valid());
    try {
        promise.then([](int) {});
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Promise invalid");
    }
}

TEST(PromiseTest, AThrowingContinuationRejectsItsResultAndLeavesTheSettlingCall) {
    FB::Deferred<int> deferred;
    std::string failure;
    bool secondRan = false;
    deferred.promise()
        .then([](int) -> int { throw std::runtime_error("continuation failed"); })
        .then([](int) {}, [&](std::exception_ptr e) { failure = FB::failureText(e); });
    deferred.promise().then([&](int) { secondRan = true; });
    EXPECT_THROW(deferred.resolve(1), std::runtime_error);
    EXPECT_EQ(failure, "continuation failed");
    EXPECT_TRUE(secondRan);
    // On a settled promise the exception leaves `then` itself.
    EXPECT_THROW(deferred.promise().then([](int) { throw std::logic_error("now"); }),
                 std::logic_error);
}

TEST(PromiseTest, WaitingOnSeveral) {
    bool emptyDone = false;
    // An empty list of promises resolves at once.
    FB::whenAllPromises({}).then([&]() { emptyDone = true; });
    EXPECT_TRUE(emptyDone);

    FB::Deferred<void> a;
    FB::Deferred<void> b;
    bool done = false;
    // Resolves only once every listed promise has resolved.
    FB::whenAllPromises({a.promise(), b.promise()}).then([&]() { done = true; });
    a.resolve();
    EXPECT_FALSE(done);
    b.resolve();
    EXPECT_TRUE(done);

    FB::Deferred<void> c;
    std::string failure;
    bool resolved = false;
    {
        // Released while pending, this deferred rejects its promise, which rejects the combined
        // promise; resolving c later does not resolve it.
        FB::Deferred<void> dropped;
        FB::whenAllPromises({c.promise(), dropped.promise()})
            .then([&]() { resolved = true; },
                  [&](std::exception_ptr e) { failure = FB::failureText(e); });
    }
    c.resolve();
    EXPECT_FALSE(resolved);
    EXPECT_EQ(failure, "Deferred object destroyed: 1");
}

TEST(PromiseTest, SettledOnAnotherThread) {
    // Fifty rounds give the race between attaching and settling many chances; the mutex is needed
    // because the continuation may run on the worker thread.
    for (int round = 0; round < 50; ++round) {
        FB::Deferred<std::string> deferred;
        std::string seen;
        // The lambda holds a copy of the deferred, keeping its state alive on the worker thread.
        std::thread worker([deferred]() { deferred.resolve("from worker"); });
        // Attaching may race with the settling; either way the continuation runs exactly once.
        int runs = 0;
        std::mutex mutex;
        deferred.promise().then([&](const std::string& s) {
            std::lock_guard<std::mutex> lock(mutex);
            seen = s;
            ++runs;
        });
        worker.join();
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(runs, 1);
        EXPECT_EQ(seen, "from worker");
    }
}

}  // namespace
