// The platform's lock: mutual exclusion from the first use, with no start-up work.
#include "platform/lock.h"

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace ircam::platform {
namespace {

Lock g_processWideLock;  // constant-initialised, as the library's own locks are

struct Counter {
    Lock* lock;
    long value;
};

void AddMany(void* raw) {
    auto* counter = static_cast<Counter*>(raw);
    for (int i = 0; i < 100000; ++i) {
        LockGuard hold(*counter->lock);
        counter->value = counter->value + 1;  // a torn read-modify-write loses counts
    }
}

TEST(PlatformLock, ExcludesConcurrentHoldersFromTheFirstUse) {
    for (Lock* lock : {&g_processWideLock, new Lock}) {
        Counter counter{lock, 0};
        auto first = SystemPlatform().StartThread(AddMany, &counter, ThreadPriority::Normal);
        auto second = SystemPlatform().StartThread(AddMany, &counter, ThreadPriority::Normal);
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        ASSERT_TRUE(first->Join(60000));
        ASSERT_TRUE(second->Join(60000));
        EXPECT_EQ(counter.value, 200000);
        if (lock != &g_processWideLock) delete lock;
    }
}

}  // namespace
}  // namespace ircam::platform
