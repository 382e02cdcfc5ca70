/*
 * Tests RequestHandler's decisions. A store failure is answered with reply 100 and changes
 * nothing. Requests beyond rate_limit per second get reply 99 with the configured penalty. Fault
 * options decide before any other check. FailingStore implements AccountStore over a plain string
 * and throws StoreError while `failure` is set. `request` builds a wire request, and firstInt
 * reads the first 4 bytes of a decision's body.
 */
#include "request_handler.h"

#include <gtest/gtest.h>
#include <password_scheme.h>

#include <cstring>

#include "raw_client.h"
#include "router_test_support.h"

namespace qova::router {
namespace {

using testing::fromApp;

using testing::changeBody;
using Action = Decision::Action;
using namespace std::chrono_literals;

// A store that fails on demand, to check reply 100 and that nothing changes.
class FailingStore : public AccountStore {
  public:
    bool verify(std::string_view password) override { return password == current; }
    ChangeOutcome change(std::string_view oldPassword, std::string_view newPassword,
                         const Requester& who) override {
        // The call is counted before the throw, so `calls` includes failed attempts. lastApp is
        // set only when the store does not fail.
        ++calls;
        if (failure) throw StoreError(failure);
        lastApp = who.app_name;
        const ChangeOutcome outcome = judgeChange(verify(oldPassword), oldPassword, newPassword);
        // The password changes only when judgeChange reports kChanged.
        if (outcome.code == kChanged) current = newPassword;
        return outcome;
    }
    std::string current = "cur";
    std::string lastApp;
    const char* failure = nullptr;
    int calls = 0;
};

wire::Request request(const std::string& body, std::uint32_t msgId = 421,
                      const std::string& service = pwdscheme::kServiceName) {
    // Request id 1 and ref "pwd_changer" are fixed. The default msgId 421 and the service name
    // make a change-password request unless a test overrides them.
    return wire::Request{1, service, "pwd_changer", msgId, body};
}

std::int32_t firstInt(const Decision& d) {
    std::int32_t v = 0;
    // memcpy reads the code in host byte order without assuming the body's data is aligned.
    std::memcpy(&v, d.body.data(), sizeof v);
    return v;
}

TEST(RequestHandler, AnswersAStoreFailureWith100AndChangesNothing) {
    RouterOptions options;
    FailingStore store;
    RequestHandler handler(options, store);
    for (const char* failure : {"disk full", "database is locked"}) {
        store.failure = failure;
        // serve goes to the store directly, without a FloodWindow.
        const Decision d = handler.serve(changeBody("cur", "n"), fromApp("app"));
        ASSERT_EQ(d.action, Action::Reply);
        EXPECT_EQ(d.msg_id, pwdscheme::kFailureReplyId);
        EXPECT_EQ(firstInt(d), kStoreFailure);
        // The message is read from kFailureMessageOffset up to its NUL.
        EXPECT_EQ(std::string(d.body.c_str() + pwdscheme::kFailureMessageOffset),
                  std::string("Account store failed: ") + failure);
        EXPECT_EQ(store.current, "cur");
    }
    store.failure = nullptr;
    const Decision wrong = handler.serve(changeBody("bad", "n"), fromApp("app"));
    // A wrong old password is no store failure: it gets the normal change reply.
    EXPECT_EQ(wrong.msg_id, pwdscheme::kChangePasswordReplyId);
    EXPECT_TRUE(wrong.wrong_password);  // slows the connection down
    const Decision d = handler.serve(changeBody("cur", "n"), fromApp("the-app"));
    EXPECT_EQ(d.msg_id, pwdscheme::kChangePasswordReplyId);
    EXPECT_FALSE(d.wrong_password);
    EXPECT_EQ(store.current, "n");
    EXPECT_EQ(store.lastApp, "the-app");  // the store hears who asked
}

TEST(RequestHandler, LimitsRequestsPerSecond) {
    RouterOptions options;
    options.rate_limit = 2;
    options.penalty_ms = 500;
    FailingStore store;
    RequestHandler handler(options, store);
    FloodWindow flood;
    const Clock::time_point t0 = Clock::now();
    const wire::Request r = request(changeBody("bad", "n"));
    struct Step {
        std::chrono::milliseconds at;
        Action action;  // Serve, or Reply 99
    };
    // With 2 per second, the requests at 0 and 10 ms use up the allowance, and refusals last
    // through 999 ms. From 1000 ms two more pass before the one at 1002 ms is refused.
    const Step steps[] = {{0ms, Action::Serve},   {10ms, Action::Serve},   {20ms, Action::Reply},
                          {999ms, Action::Reply}, {1000ms, Action::Serve}, {1001ms, Action::Serve},
                          {1002ms, Action::Reply}};
    for (const Step& s : steps) {
        const Decision d = handler.handle(r, flood, t0 + s.at);
        EXPECT_EQ(d.action, s.action) << "at " << s.at.count() << " ms";
        if (d.action == Action::Reply) {
            EXPECT_EQ(d.msg_id, pwdscheme::kFloodReplyId);
            std::int32_t penalty = 0;
            std::memcpy(&penalty, d.body.data() + pwdscheme::kFloodPenaltyOffset, 4);
            // The flood reply carries penalty_ms as configured.
            EXPECT_EQ(penalty, 500);
        }
    }
    RouterOptions unlimited;
    // A rate_limit of 0 turns limiting off: all 100 requests at the same instant are served.
    unlimited.rate_limit = 0;
    RequestHandler free(unlimited, store);
    FloodWindow window;
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(free.handle(r, window, t0).action, Action::Serve);
    }
    // handle only decides on Serve, so `change` was never called through it.
    EXPECT_EQ(store.calls, 0);  // deciding never waits for the store
}

TEST(RequestHandler, FaultOptionsComeFirst) {
    FailingStore store;
    FloodWindow flood;
    // Message id 7 and service "NOPE" are not a change-password request, yet the fault options
    // below still act on it.
    const wire::Request garbage = request("x", 7, "NOPE");
    RouterOptions closing;
    closing.close_on_request = true;
    closing.no_reply = true;
    // close_on_request wins over no_reply.
    EXPECT_EQ(RequestHandler(closing, store).handle(garbage, flood, Clock::now()).action,
              Action::Close);
    RouterOptions silent;
    silent.no_reply = true;
    silent.force_reply = ForcedReply::Change;
    // no_reply wins over force_reply.
    EXPECT_EQ(RequestHandler(silent, store).handle(garbage, flood, Clock::now()).action,
              Action::Drop);
    RouterOptions forced;
    forced.force_reply = ForcedReply::Failure;
    forced.force_code = 42;
    // rate_limit is 1, yet all three forced replies at once come back, so forcing bypasses the
    // flood window.
    forced.rate_limit = 1;
    RequestHandler handler(forced, store);
    for (int i = 0; i < 3; ++i) {  // no flood control either
        const Decision d = handler.handle(garbage, flood, Clock::now());
        ASSERT_EQ(d.action, Action::Reply);
        EXPECT_EQ(d.msg_id, pwdscheme::kFailureReplyId);
        EXPECT_EQ(firstInt(d), 42);
    }
    // Forced replies never reach the store, so the password is unchanged.
    EXPECT_EQ(store.current, "cur");
}

}  // namespace
}  // namespace qova::router
