/*
 * Runs the password service's jobs on a worker pool while all queue bookkeeping stays on the
 * io_context's thread. push() adds a job to its lane and gives the lane a turn; pump() picks the
 * next lane by address rotation and start() hands its job to a worker. The worker posts the
 * Decision back, where finished() applies any failure penalty, re-queues the lane and calls pump()
 * again. closeLane() and forgetIfDone() retire lanes, and the shared alive_ flag keeps late
 * completions away after stop().
 */
#include "service_queue.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <thread>

namespace qova::router {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

// threads_ is declared before pool_, so the pool is built with the count already raised to at
// least 1.
ServiceQueue::ServiceQueue(asio::io_context& io, std::size_t threads)
    : io_(io), threads_(std::max<std::size_t>(threads, 1)), pool_(threads_), wake_(io) {}

ServiceQueue::~ServiceQueue() { stop(); }

std::size_t ServiceQueue::defaultThreads(std::size_t hashMemory, std::size_t hashBudget) {
    // hardware_concurrency() may return 0, which the clamp turns into 1.
    const std::size_t cores = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
    // E.g. 64 MiB hashes, a 256 MiB budget and 16 cores: fit 4, cores 8, result 4.
    const std::size_t fit =
        hashMemory == 0 ? cores : std::max<std::size_t>(hashBudget / hashMemory, 1);
    return std::min(cores, fit);
}

bool ServiceQueue::push(const std::string& address, std::uint64_t id, Job job, Done done) {
    if (!*alive_) return false;
    const auto [it, added] = lanes_.try_emplace(id);
    Lane& lane = it->second;
    if (added) {
        lane.address = address;
        ++addresses_[address].lanes;
    }
    // A job arriving on an idle, empty lane that has never failed gets past the global cap.
    const bool firstOfNewcomer = lane.failures == 0 && lane.waiting.empty() && !lane.running;
    if ((waiting_ >= kMaxWaitingJobs && !firstOfNewcomer) ||
        (lane.failures > 0 && lane.waiting.size() >= kMaxWaitingPerFailedLane)) {
        forgetIfDone(id);
        return false;
    }
    lane.waiting.push_back({std::move(job), std::move(done)});
    ++waiting_;
    // A lane gets a turn only when its first job arrives and none runs; a running lane is
    // re-queued by finished() instead.
    if (lane.waiting.size() == 1 && !lane.running) enqueueTurn(id, lane);
    pump();
    return true;
}

void ServiceQueue::enqueueTurn(std::uint64_t id, const Lane& lane) {
    Address& address = addresses_.at(lane.address);
    // An address enters turns_ only with its first lane in turn, so it appears there at most once.
    if (address.turns.empty()) turns_.push_back(lane.address);
    address.turns.push_back(id);
}

void ServiceQueue::closeLane(std::uint64_t id) {
    const auto it = lanes_.find(id);
    if (it == lanes_.end() || it->second.closed) return;
    Lane& lane = it->second;
    lane.closed = true;
    Address& address = addresses_.at(lane.address);
    // The min keeps the subtraction from wrapping. E.g. orphans 6 and five waiting jobs: room 2,
    // the three newest are dropped and orphans becomes 8.
    const std::size_t room =
        kMaxOrphansPerAddress - std::min(address.orphans, kMaxOrphansPerAddress);
    while (lane.waiting.size() > room) {
        // Done runs later on the io thread, never inside closeLane, and not at all once stopped.
        asio::post(io_, [done = std::move(lane.waiting.back().done), alive = alive_] {
            if (!*alive) return;
            Decision d;
            d.action = Decision::Action::Drop;
            d.summary = "dropped: its connection closed, and its address left " +
                        std::to_string(kMaxOrphansPerAddress) + " requests behind already";
            done(std::move(d));
        });
        lane.waiting.pop_back();
        --waiting_;
    }
    address.orphans += lane.waiting.size();
    // A lane left with nothing waiting loses its turn, and its address loses its place when no
    // other lane of it is in turn.
    if (lane.waiting.empty()) {
        const auto turn = std::find(address.turns.begin(), address.turns.end(), id);
        if (turn != address.turns.end()) {
            address.turns.erase(turn);
            if (address.turns.empty()) {
                turns_.erase(std::find(turns_.begin(), turns_.end(), lane.address));
            }
        }
    }
    forgetIfDone(id);
}

std::size_t ServiceQueue::pending(std::uint64_t id) const {
    const auto it = lanes_.find(id);
    if (it == lanes_.end()) return 0;
    return it->second.waiting.size() + (it->second.running ? 1 : 0);
}

// Starts jobs while workers are free.  Lanes that have never failed go
// first; then those that have failed and whose penalty is over.  Either
// way the addresses take turns, and within an address its lanes: an
// address or lane whose job has started goes to the back.
void ServiceQueue::pump() {
    while (running_ < threads_ && !turns_.empty()) {
        const SteadyClock::time_point now = SteadyClock::now();
        const auto find = [this](const auto& ready) {
            for (auto a = turns_.begin(); a != turns_.end(); ++a) {
                std::deque<std::uint64_t>& lanes = addresses_.at(*a).turns;
                const auto l = std::find_if(lanes.begin(), lanes.end(),
                                            [&](std::uint64_t id) { return ready(lanes_.at(id)); });
                if (l != lanes.end()) return std::make_pair(a, l);
            }
            return std::make_pair(turns_.end(), std::deque<std::uint64_t>::iterator{});
        };
        // First pass: never-failed lanes anywhere; only if none is found do penalised lanes whose
        // time has come get a chance.
        auto next = find([](const Lane& lane) { return lane.failures == 0; });
        if (next.first == turns_.end()) {
            next = find([now](const Lane& lane) { return lane.not_before <= now; });
        }
        if (next.first == turns_.end()) {
            // Every lane waits out a penalty: wake up for the first to end.
            SteadyClock::time_point first = SteadyClock::time_point::max();
            for (const std::string& a : turns_) {
                for (const std::uint64_t id : addresses_.at(a).turns) {
                    first = std::min(first, lanes_.at(id).not_before);
                }
            }
            // The timer restarts pump() at the earliest not_before of the lanes in turn.
            wake_.expires_at(first);
            wake_.async_wait([this, alive = alive_](boost::system::error_code ec) {
                if (!ec && *alive) pump();
            });
            return;
        }
        // Copied, because erasing from turns_ below would invalidate *next.first.
        const std::string key = *next.first;
        Address& address = addresses_.at(key);
        const std::uint64_t id = *next.second;
        address.turns.erase(next.second);
        turns_.erase(next.first);
        // The address goes to the back only if it still has lanes in turn.
        if (!address.turns.empty()) turns_.push_back(key);
        start(id, lanes_.at(id));
    }
}

void ServiceQueue::start(std::uint64_t id, Lane& lane) {
    Task task = std::move(lane.waiting.front());
    lane.waiting.pop_front();
    --waiting_;
    lane.running = true;
    ++running_;
    // A closed lane's job leaving the queue frees one of its address's orphan places.
    if (lane.closed) --addresses_.at(lane.address).orphans;
    asio::post(pool_, [this, id, job = std::move(task.job), done = std::move(task.done),
                       alive = alive_]() mutable {
        Decision decision = job();
        // Clearing the job here destroys its captured inputs on the worker.
        job = nullptr;  // its inputs go here, on the worker
        asio::post(io_, [this, id, decision = std::move(decision), done = std::move(done),
                         alive = std::move(alive)]() mutable {
            if (!*alive) return;  // stopped: the queue may be gone
            finished(id, decision.wrong_password);
            done(std::move(decision));
            pump();
        });
    });
}

void ServiceQueue::finished(std::uint64_t id, bool wrongPassword) {
    --running_;
    Lane& lane = lanes_.at(id);
    lane.running = false;
    if (wrongPassword) {
        ++lane.failures;
        // failures 1 waits 250 ms, 3 waits 1 s, 6 reaches the 8 s cap; limiting doublings to 16
        // keeps the shift in range.
        const unsigned doublings = std::min(lane.failures - 1, 16u);
        const auto penalty =
            std::min<SteadyClock::duration>(kFirstPenalty * (1u << doublings), kMaxPenalty);
        lane.not_before = SteadyClock::now() + penalty;
    }
    // The lane was out of turn while running; with more jobs waiting it rejoins at the back.
    if (!lane.waiting.empty()) {
        enqueueTurn(id, lane);
    } else {
        forgetIfDone(id);
    }
}

void ServiceQueue::forgetIfDone(std::uint64_t id) {
    const auto it = lanes_.find(id);
    if (it == lanes_.end() || !it->second.closed || !it->second.waiting.empty() ||
        it->second.running) {
        return;
    }
    const auto address = addresses_.find(it->second.address);
    // The address is removed once none of its lanes remain and none is in turn.
    if (--address->second.lanes == 0 && address->second.turns.empty()) addresses_.erase(address);
    lanes_.erase(it);
}

void ServiceQueue::stop() {
    // Clearing alive_ makes every posted completion and the timer handler return without touching
    // the queue.
    if (!*alive_) return;
    *alive_ = false;
    wake_.cancel();
    lanes_.clear();
    addresses_.clear();
    turns_.clear();
    waiting_ = 0;
    running_ = 0;
    // join() waits for jobs already running; their posted completions then find alive_ false.
    pool_.stop();  // jobs not yet started on a worker are dropped
    pool_.join();
}

}  // namespace qova::router
