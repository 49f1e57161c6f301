// Waiting on several promises: the joint promise resolves once every one of them has resolved
// (at once for an empty list) and is rejected with the first failure.
#pragma once

#include "Deferred.h"

#include <atomic>
#include <memory>
#include <vector>

namespace FB {

inline Promise<void> whenAllPromises(const std::vector<Promise<void>>& promises) {
    Deferred<void> all;
    if (promises.empty()) {
        all.resolve();
        return all.promise();
    }
    auto remaining = std::make_shared<std::atomic<size_t>>(promises.size());
    for (const Promise<void>& promise : promises) {
        promise.then(
            [all, remaining]() {
                if (--*remaining == 0) {
                    all.resolve();
                }
            },
            [all](std::exception_ptr error) { all.reject(error); });
    }
    return all.promise();
}

}  // namespace FB
