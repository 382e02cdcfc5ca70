// The guessing throttle's rules, on a clock the test moves by hand.
#include "guess_throttle.h"

#include <gtest/gtest.h>

namespace qova::router {
namespace {

using namespace std::chrono_literals;
using Clock = GuessThrottle::Clock;
using Outcome = GuessThrottle::Outcome;

TEST(GuessThrottle, KeysIPv4AndMappedAlikeAndIPv6ByItsSlash64) {
    const auto key = [](const char* text) {
        return clientKey(boost::asio::ip::make_address(text));
    };
    EXPECT_EQ(key("192.0.2.7"), "192.0.2.7");
    EXPECT_EQ(key("::ffff:192.0.2.7"), "192.0.2.7");
    EXPECT_EQ(key("2001:db8:1:2:aaaa::1"), "2001:db8:1:2::/64");
    EXPECT_EQ(key("2001:db8:1:2:bbbb::9"), key("2001:db8:1:2::"));
}

// One wrong attempt from `key` at `at`, judged at once; false when refused.
bool guessWrong(GuessThrottle& t, const std::string& key, Clock::time_point at) {
    if (!t.admit(key, at).admitted) return false;
    t.judged(key, Outcome::Wrong, at);
    return true;
}

TEST(GuessThrottle, DelaysAnAddressAfterFiveFailuresDoublingUntilARightOne) {
    GuessThrottle t(ThrottleSettings{});
    const Clock::time_point t0 = Clock::now();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(guessWrong(t, "a", t0));
    const GuessThrottle::Verdict early = t.admit("a", t0 + 400ms);
    EXPECT_FALSE(early.admitted);
    EXPECT_EQ(early.remaining, 600ms);
    EXPECT_TRUE(t.admit("b", t0).admitted);  // another address is not held back
    t.judged("b", Outcome::Right, t0);
    EXPECT_TRUE(guessWrong(t, "a", t0 + 1s));          // the sixth, once 1 s has passed
    EXPECT_FALSE(t.admit("a", t0 + 2999ms).admitted);  // then 2 s
    // Two at once when the delay ends: the first is in flight and counts,
    // so the second waits.
    EXPECT_TRUE(t.admit("a", t0 + 3s).admitted);
    EXPECT_FALSE(t.admit("a", t0 + 3s).admitted);
    t.judged("a", Outcome::Right, t0 + 3s);  // its old password was right: reset
    EXPECT_TRUE(guessWrong(t, "a", t0 + 3s));
}

TEST(GuessThrottle, CapsTheDelayForgetsAfterADayAndZeroTurnsItOff) {
    ThrottleSettings s;
    s.max_delay_ms = 5000;
    GuessThrottle t(s);
    Clock::time_point at = Clock::now();
    for (int i = 0; i < 12; ++i) {
        while (!guessWrong(t, "a", at)) at += 100ms;
    }
    EXPECT_EQ(t.admit("a", at).remaining, 5s);
    EXPECT_TRUE(t.admit("a", at + 24h).admitted);

    s.failures = 0;  // no count per address, no ceiling
    s.ceiling = 0;
    GuessThrottle off(s);
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(guessWrong(off, "a", at));
}

TEST(GuessThrottle, ACeilingAcrossAddressesHoldsEveryAddress) {
    ThrottleSettings s;
    s.ceiling = 3;
    GuessThrottle t(s);
    const Clock::time_point t0 = Clock::now();
    for (const char* key : {"a", "b", "c"}) ASSERT_TRUE(guessWrong(t, key, t0));
    EXPECT_TRUE(t.ceilingReached(t0));
    EXPECT_FALSE(t.admit("d", t0 + 500ms).admitted);  // a newcomer too
    EXPECT_TRUE(t.admit("d", t0 + 1s).admitted);
    EXPECT_FALSE(t.ceilingReached(t0 + 1h));
}

}  // namespace
}  // namespace qova::router
