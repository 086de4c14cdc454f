// The parking word: a post that comes before a thread goes to sleep is not lost, and posts
// wake as many sleepers as they ask for, so that none is left asleep once enough were asked for.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

#include "platform/concurrency/Parking.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// Waits (without limit: a lost wake-up shows as the test's timeout) until `done` holds.
template <typename Done>
void waitFor(Done done) {
    while (!done()) std::this_thread::sleep_for(100us);
}

TEST(Parking, APostBeforeTheSleepIsNotLost) {
    for (const size_t wanted : {size_t{0}, size_t{1}}) {
        Parking parking;
        const uint32_t seen = parking.posts();
        parking.post(wanted);  // no one sleeps yet: nothing to wake
        parking.sleep(seen);   // returns at once: the word moved past what this thread saw
        EXPECT_NE(parking.posts(), seen) << "wanted " << wanted;
        EXPECT_EQ(parking.sleeping(), 0) << "wanted " << wanted;
    }
}

TEST(Parking, PostsWakeTheSleepersTheyAskFor) {
    struct Case {
        const char* name;
        std::vector<size_t> posts;  // each post's wanted count, made once every thread sleeps
    };
    const Case cases[] = {
        {"one post for all", {3}},
        {"one post for more than sleep", {8}},
        {"one at a time", {1, 1, 1}},
        {"one, then the rest", {1, 2}},
    };
    for (const Case& c : cases) {
        Parking parking;
        std::atomic<int> woken{0};
        std::vector<std::thread> sleepers;
        for (int t = 0; t < 3; ++t) {
            sleepers.emplace_back([&] {
                parking.sleep(parking.posts());
                woken.fetch_add(1);
            });
        }
        waitFor([&] { return parking.sleeping() == 3; });
        int asked = 0;
        for (const size_t wanted : c.posts) {
            asked = std::min(3, asked + static_cast<int>(wanted));
            parking.post(wanted);
            // Each post wakes what it asked for; the others sleep on until a later post asks.
            waitFor([&] { return woken.load() >= asked; });
        }
        for (std::thread& t : sleepers) t.join();
        EXPECT_EQ(woken.load(), 3) << c.name;
        EXPECT_EQ(parking.sleeping(), 0) << c.name;
    }
}

}  // namespace
}  // namespace corvane
