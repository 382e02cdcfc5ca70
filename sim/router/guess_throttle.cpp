/*
 * Decides whether an attempt with the old password may go on to a hash, from counts of wrong ones
 * kept per client key and across all keys. Each attempt needs admit() first and, once admitted,
 * exactly one judged() after it; in between it counts as in flight, in its entry and in
 * global_in_flight_. makeRoom keeps entries_ near kMaxAddresses, and trimHour keeps hour_ to the
 * last hour. load() rebuilds entries_ and hour_ at start from a store's ages, measured back from
 * `now`.
 */
#include "guess_throttle.h"

#include <algorithm>
#include <limits>

#include "router_log.h"

namespace qova::router {
namespace {

constexpr auto kHour = std::chrono::hours(1);

}  // namespace

std::string clientKey(const boost::asio::ip::address& address) {
    if (address.is_v4()) return address.to_v4().to_string();
    const boost::asio::ip::address_v6 v6 = address.to_v6();
    if (v6.is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
    }
    boost::asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
    // Zeroing the low 8 bytes gives every address of one /64 the same key.
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

GuessThrottle::GuessThrottle(const ThrottleSettings& settings) : settings_(settings) {}

std::chrono::milliseconds GuessThrottle::delayAfter(std::uint32_t over) const {
    const std::uint64_t cap =
        settings_.max_delay_ms != 0
            ? settings_.max_delay_ms
            : static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    // Clamping the shift at 31 keeps a 32-bit delay within 64 bits. With delay_ms 1000 and
    // max_delay_ms 900000, over 3 gives 8000 ms and over 10 gives 1024000 ms, cut to 900000.
    const std::uint64_t ms = static_cast<std::uint64_t>(settings_.delay_ms) << std::min(over, 31u);
    return std::chrono::milliseconds(std::min(ms, cap));
}

void GuessThrottle::trimHour(Clock::time_point now) {
    while (!hour_.empty() && now - hour_.front() >= kHour) hour_.pop_front();
}

bool GuessThrottle::ceilingReached(Clock::time_point now) {
    trimHour(now);
    // Only judged wrong ones count here; admit() also counts those in flight.
    return settings_.delay_ms != 0 && settings_.ceiling != 0 && hour_.size() >= settings_.ceiling;
}

// Forgets addresses that are below the free count first, then the one whose
// last attempt is oldest; never one with an attempt in flight.
void GuessThrottle::makeRoom(Clock::time_point now) {
    // The loop stops as soon as the map is back at kMaxAddresses, so harmless entries beyond that
    // point are kept.
    for (auto it = entries_.begin(); it != entries_.end() && entries_.size() > kMaxAddresses;) {
        const bool expired = settings_.forget_hours != 0 &&
                             now - it->second.last >= std::chrono::hours(settings_.forget_hours);
        const bool harmless =
            it->second.in_flight == 0 && (it->second.failures < settings_.failures || expired);
        it = harmless ? entries_.erase(it) : std::next(it);
    }
    while (entries_.size() > kMaxAddresses) {
        auto oldest = entries_.end();
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->second.in_flight == 0 &&
                (oldest == entries_.end() || it->second.last < oldest->second.last)) {
                oldest = it;
            }
        }
        // When every entry has an attempt in flight, the map is left over the limit.
        if (oldest == entries_.end()) return;
        entries_.erase(oldest);
    }
}

GuessThrottle::Verdict GuessThrottle::admit(const std::string& key, Clock::time_point now) {
    Verdict verdict;
    if (settings_.delay_ms == 0) return verdict;
    Entry* entry = nullptr;
    if (settings_.failures != 0) {
        const bool added = entries_.try_emplace(key).second;
        if (added && entries_.size() > kMaxAddresses) makeRoom(now);
        // makeRoom may have erased the new, empty entry; operator[] then inserts it again.
        entry = &entries_[key];  // makeRoom may have taken it
        if (entry->in_flight == 0 && settings_.forget_hours != 0 &&
            now - entry->last >= std::chrono::hours(settings_.forget_hours)) {
            *entry = Entry{};
        }
        const std::uint32_t counted = entry->failures + entry->in_flight;
        verdict.failures = counted;
        if (counted >= settings_.failures) {
            // The last admission also moves `last`, so in-flight attempts push the delay out. With
            // failures 5 and counted 7, the wait is delayAfter(2), 4000 ms at the defaults.
            const Clock::time_point until = entry->last + delayAfter(counted - settings_.failures);
            if (now < until) {
                verdict.admitted = false;
                verdict.remaining = std::chrono::ceil<std::chrono::milliseconds>(until - now);
                return verdict;
            }
        }
    }
    if (settings_.ceiling != 0) {
        trimHour(now);
        const std::size_t counted = hour_.size() + global_in_flight_;
        if (counted >= settings_.ceiling) {
            if (!ceiling_logged_) {
                logLine("guessing ceiling reached: " + std::to_string(hour_.size()) +
                        " wrong old passwords within an hour; every address now waits");
                ceiling_logged_ = true;
            }
            const Clock::time_point until =
                global_last_ + delayAfter(static_cast<std::uint32_t>(
                                   std::min<std::size_t>(counted - settings_.ceiling, 64)));
            if (now < until) {
                verdict.admitted = false;
                verdict.remaining = std::chrono::ceil<std::chrono::milliseconds>(until - now);
                // A refused attempt leaves behind no empty entry, so a refusal never grows the
                // map.
                if (entry && entry->failures == 0 && entry->in_flight == 0) entries_.erase(key);
                return verdict;
            }
        } else if (ceiling_logged_) {
            logLine("guessing ceiling no longer reached: " + std::to_string(hour_.size()) +
                    " wrong old passwords within the last hour");
            ceiling_logged_ = false;
        }
        ++global_in_flight_;
        // The shared delay runs from the latest admission or wrong answer, whichever came later.
        global_last_ = now;
    }
    if (entry) {
        ++entry->in_flight;
        entry->last = now;
    }
    return verdict;
}

void GuessThrottle::judged(const std::string& key, Outcome outcome, Clock::time_point now) {
    if (settings_.delay_ms == 0) return;
    if (settings_.ceiling != 0) {
        if (global_in_flight_ > 0) --global_in_flight_;
        if (outcome == Outcome::Wrong) {
            hour_.push_back(now);
            global_last_ = now;
        }
    }
    const auto it = entries_.find(key);
    // An entry erased by makeRoom still has its global counts settled, above.
    if (it == entries_.end()) return;
    Entry& entry = it->second;
    if (entry.in_flight > 0) --entry.in_flight;
    switch (outcome) {
        case Outcome::Wrong:
            // The count stops at the 32-bit maximum instead of wrapping to zero.
            if (entry.failures < std::numeric_limits<std::uint32_t>::max()) ++entry.failures;
            entry.last = now;
            return;
        case Outcome::Right:
            entry.failures = 0;
            break;
        case Outcome::Unjudged:
            break;
    }
    // Only an entry with failures and nothing in flight is kept.
    if (entry.failures == 0 && entry.in_flight == 0) entries_.erase(it);
}

void GuessThrottle::load(const GuessHistory& history, Clock::time_point now) {
    if (settings_.delay_ms == 0) return;
    const auto ago = [now](std::int64_t ms) {
        // A negative age counts as zero, so no time point lies after `now`.
        return now - std::chrono::milliseconds(std::max<std::int64_t>(ms, 0));
    };
    if (settings_.failures != 0) {
        for (const GuessRecord& r : history.addresses) {
            if (r.failures == 0) continue;
            if (settings_.forget_hours != 0 &&
                std::chrono::milliseconds(r.age_ms) >= std::chrono::hours(settings_.forget_hours)) {
                continue;
            }
            Entry& entry = entries_[r.key];
            entry.failures = r.failures;
            entry.last = ago(r.age_ms);
        }
    }
    if (settings_.ceiling != 0) {
        std::vector<std::int64_t> ages = history.recent_wrong_ages_ms;
        // Sorting ages from largest to smallest pushes the oldest first, the order trimHour relies
        // on.
        std::sort(ages.rbegin(), ages.rend());  // oldest first
        for (const std::int64_t age : ages) {
            if (std::chrono::milliseconds(age) >= kHour) continue;
            hour_.push_back(ago(age));
            global_last_ = std::max(global_last_, hour_.back());
        }
    }
}

}  // namespace qova::router
