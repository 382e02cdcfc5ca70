// guess_throttle.h -- how often a client address may try the account's old
// password, across connections and restarts.
//
// Wrong old passwords are counted per client address: an IPv4 address (also
// when a dual-stack listener reports it as ::ffff:a.b.c.d), an IPv6 client
// by its /64, since whoever holds one address of a /64 usually holds all of
// it.  After `failures` wrong ones in a row, each further attempt from the
// address must wait until a delay has passed since its last attempt:
// `delay_ms` after the last of those failures, twice as long after each
// further one, at most `max_delay_ms`.  An attempt that comes too early is
// refused at once, without a hash.  An attempt in flight counts as a failure
// until it is judged, so that guesses arriving together when a delay ends do
// not all reach a hash.  An attempt whose old password matched resets the
// address; an address that has not failed for `forget_hours` is forgotten.
//
// Across all addresses, `ceiling` wrong passwords within an hour put every
// address under one shared delay, which doubles as the wrong ones above the
// ceiling grow: a guesser with many addresses can then delay the owner too,
// the price of any lockout.
//
// The counts live here, on the io_context's thread, so that checking one
// touches no database.  A store that keeps them (SqliteAccountStore) writes
// each outcome in the transaction of the attempt and hands them back at start
// (GuessHistory), so a restart forgets nothing.
#ifndef SIM_ROUTER_GUESS_THROTTLE_H
#define SIM_ROUTER_GUESS_THROTTLE_H

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "password_service.h"

namespace qova::router {

struct ThrottleSettings {
    std::uint32_t failures = 5;            // free wrong attempts; 0 = no throttle per address
    std::uint32_t delay_ms = 1000;         // the first delay; 0 = no throttle at all
    std::uint32_t max_delay_ms = 900'000;  // 0 = no cap below 2^31 - 1 ms
    std::uint32_t forget_hours = 24;       // 0 = never forget
    std::uint32_t ceiling = 100;           // wrong ones an hour, all addresses; 0 = none
};

// The key an address is counted under: "a.b.c.d", or the /64 of an IPv6
// address as "2001:db8:1:2::/64".
std::string clientKey(const boost::asio::ip::address& address);

class GuessThrottle {
  public:
    using Clock = std::chrono::steady_clock;

    // At most this many addresses are tracked; beyond it addresses below
    // the free count are forgotten first (the ceiling still holds).
    static constexpr std::size_t kMaxAddresses = 65536;

    explicit GuessThrottle(const ThrottleSettings& settings);

    struct Verdict {
        bool admitted = true;
        std::chrono::milliseconds remaining{0};  // when refused: how long to wait
        std::uint32_t failures = 0;              // the address's count, in flight included
    };

    // An attempt from `key` at `now`.  When admitted it is in flight until
    // judged() is called for it, exactly once.
    Verdict admit(const std::string& key, Clock::time_point now);

    enum class Outcome { Wrong, Right, Unjudged };
    // The end of an admitted attempt: a wrong old password counts, a right
    // one resets the address, an attempt the store could not judge neither.
    void judged(const std::string& key, Outcome outcome, Clock::time_point now);

    // The counts a store kept, at start.
    void load(const GuessHistory& history, Clock::time_point now);

    // Whether the ceiling puts every address under the shared delay now.
    bool ceilingReached(Clock::time_point now);

  private:
    struct Entry {
        std::uint32_t failures = 0;
        std::uint32_t in_flight = 0;
        Clock::time_point last{};  // the last failure or admission
    };

    // The delay after `over` counted attempts beyond the free ones (0 = the
    // first delay).
    std::chrono::milliseconds delayAfter(std::uint32_t over) const;
    void trimHour(Clock::time_point now);
    void makeRoom(Clock::time_point now);

    ThrottleSettings settings_;
    std::map<std::string, Entry> entries_;
    std::deque<Clock::time_point> hour_;  // wrong attempts within the last hour, oldest first
    std::uint32_t global_in_flight_ = 0;
    Clock::time_point global_last_{};
    bool ceiling_logged_ = false;
};

}  // namespace qova::router

#endif  // SIM_ROUTER_GUESS_THROTTLE_H
