// End-to-end tests of libqova against a real qova-router on loopback.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <testsupport/net.h>
#include <testsupport/router.h>
#include <testsupport/scoped.h>
#include <testsupport/tls.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace qova::test {
namespace {

using namespace std::chrono_literals;
using testsupport::RouterProcess;
using testsupport::ScopedEnv;

// The service's policy is tested where it lives; one change and one
// refusal show that the request and its reply cross the library intact.
TEST(Router, ChangePasswordOutcomes) {
    struct Case {
        const char* what;
        std::string old_pwd, new_pwd;
        std::int32_t code;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"success", "old-secret", "new-secret", 0, "Password changed"},
        {"wrong old", "not-it", "new-secret", 1, "Wrong old password"},
    };
    Env env;
    ASSERT_EQ(env.rc, QOVA_OK);
    for (const Case& c : cases) {
        // A new router for each case, so each case starts with a router that has seen no earlier
        // change and no reply from one case can reach the next.
        RouterProcess router;
        Session s(router.address());
        ASSERT_EQ(s.openAll(), QOVA_OK) << c.what;
        ASSERT_EQ(s.postChange(c.old_pwd, c.new_pwd), QOVA_OK) << c.what;
        // The router's log is appended so that a missing reply shows what the router saw.
        ASSERT_TRUE(s.waitFor(1, 5s)) << c.what << "\n" << router.log();
        const Received& r = s.received[0];
        EXPECT_EQ(r.type, QOVA_MSG_DATA) << c.what;
        // The id and the exact body size show that the reply came back as a change-password reply
        // and was not cut short or padded on the way.
        EXPECT_EQ(r.msg_id, pwdscheme::kChangePasswordReplyId) << c.what;
        EXPECT_EQ(r.body.size(), pwdscheme::kChangePasswordReplySize) << c.what;
        // The table gives 0 for the accepted change and 1 for a wrong old password, so the numeric
        // code and the text are both checked in each direction.
        EXPECT_EQ(r.code(), c.code) << c.what;
        EXPECT_EQ(r.message(), c.message) << c.what;
        // The library must not leak the password into the router's log either.
        EXPECT_EQ(router.log().find("new-secret"), std::string::npos) << c.what;
    }
}

TEST(Router, ForcedRepliesRenderThroughDump) {
    struct Case {
        std::vector<std::string> args;
        std::uint32_t msg_id;
        std::string dump;
    };
    // Each case makes the router answer with a chosen reply id, code and text, and the dump must
    // give one line per reply. The last text holds a percent sign, which must come out unchanged,
    // e.g. "Message=100% wrong".
    const std::vector<Case> cases = {
        {{"--force-reply", "99"},
         pwdscheme::kFloodReplyId,
         "KOLMA_MSG99 queue_size=1 penalty_remain=1000 message=forced reply"},
        {{"--force-reply", "100", "--force-code", "7", "--force-text", "store failed"},
         pwdscheme::kFailureReplyId,
         "KOLMA_MSG100 code=7 message=store failed"},
        {{"--force-reply", "169", "--force-code", "-1", "--force-text", "100% wrong"},
         pwdscheme::kChangePasswordReplyId,
         "ChangePasswordReply Code=-1 Message=100% wrong"},
    };
    Env env;
    for (const Case& c : cases) {
        RouterProcess router(c.args);
        Session s(router.address());
        ASSERT_EQ(s.openAll(), QOVA_OK);
        ASSERT_EQ(s.postChange("old-secret", "new-secret"), QOVA_OK);
        ASSERT_TRUE(s.waitFor(1, 5s)) << router.log();
        EXPECT_EQ(s.received[0].msg_id, c.msg_id);
        EXPECT_EQ(dumpText(s, s.received[0]), c.dump);
    }
}

TEST(Router, SilentRouterGivesExactlyOneTimeoutNotice) {
    // Declared first, so the variable is in place before the environment and session are created
    // and outlives both.
    ScopedEnv timeout("QOVA_REPLY_TIMEOUT_MS", "300");
    Env env;
    RouterProcess router({"--no-reply"});
    Session s(router.address());
    ASSERT_EQ(s.openAll(), QOVA_OK);
    EXPECT_EQ(qova_conn_process(s.conn, 20, nullptr), QOVA_E_TIMEOUT);  // nothing to do
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(s.postChange("old-secret", "new-secret"), QOVA_OK);
    ASSERT_TRUE(s.waitFor(1, 5s));
    // Measured from the post, so the notice can come no sooner than the 300 ms timeout. The 3 s
    // bound leaves slack for a loaded machine and still catches a notice that only appears at the
    // 5 s wait limit.
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 3s);
    // A further half second of turning shows that the timeout is reported once, not once per pass.
    s.turnFor(500ms);
    ASSERT_EQ(s.received.size(), 1u);
    EXPECT_EQ(s.received[0].type, QOVA_MSG_TIMEOUT);
    // A timeout notice carries no message id and no body, which is how it differs from a data
    // reply.
    EXPECT_EQ(s.received[0].msg_id, 0u);
    EXPECT_TRUE(s.received[0].body.empty());
}

TEST(Router, PostWithoutReplyFlagExpectsNothing) {
    ScopedEnv timeout("QOVA_REPLY_TIMEOUT_MS", "200");
    Env env;
    RouterProcess router;
    Session s(router.address());
    ASSERT_EQ(s.openAll(), QOVA_OK);
    // A last argument of 0 posts without asking for a reply, so nothing is awaited. The 600 ms of
    // turning is three times the 200 ms timeout, long enough for a notice to have shown up.
    ASSERT_EQ(s.postChange("old-secret", "new-secret", 0), QOVA_OK);
    s.turnFor(600ms);
    EXPECT_TRUE(s.received.empty());  // neither the reply nor a notice
    // A reply flag of 2 is refused, while 0 and 1 are accepted above.
    EXPECT_EQ(s.postChange("old-secret", "x", 2), QOVA_E_INVALID_ARG);
}

// Drives the session as pwd_changer's loop does, one step per pass:
// connection first (CLOSED -> open, ERROR -> close, ACTIVE -> process), then
// the publisher, then the listener (CLOSED -> open, ERROR -> close).  Any
// failing call ends the run, as it ends the tool.  True when `count`
// messages arrived before `limit`.
bool runLikeTheTool(Session& s, std::size_t count, std::chrono::milliseconds limit) {
    // One deadline for the whole run. Each pass changes at most one of the three objects before
    // looping back.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (s.received.size() < count && std::chrono::steady_clock::now() < end) {
        switch (s.connState()) {
            case QOVA_STATE_CLOSED:
                if (qova_conn_open(s.conn, nullptr) != QOVA_OK) return false;
                // `continue` starts a new pass, so the new connection state is read again before
                // anything is processed or the publisher is touched.
                continue;
            case QOVA_STATE_ERROR:
                if (qova_conn_close(s.conn) != QOVA_OK) return false;
                continue;
            case QOVA_STATE_ACTIVE:
                break;
            // Any other state is waited out, and the loop passes again.
            default:
                continue;
        }
        // A 1 ms slice. A timeout here only means nothing arrived, so it does not end the run.
        const qova_result_t rc = qova_conn_process(s.conn, 1, nullptr);
        if (rc != QOVA_OK && rc != QOVA_E_TIMEOUT) return false;
        switch (s.pubState()) {
            case QOVA_STATE_CLOSED:
                if (qova_pub_open(s.pub, "") != QOVA_OK) return false;
                // The listener is left alone on a pass where the publisher was opened or closed,
                // as in the tool.
                continue;
            case QOVA_STATE_ERROR:
                if (qova_pub_close(s.pub) != QOVA_OK) return false;
                continue;
            case QOVA_STATE_ACTIVE:
                break;
            default:
                continue;
        }
        switch (s.lsnState()) {
            case QOVA_STATE_CLOSED:
                if (qova_lsn_open(s.lsn, "") != QOVA_OK) return false;
                // The listener is last in the pass, so `break` just ends the pass.
                break;
            case QOVA_STATE_ERROR:
                if (qova_lsn_close(s.lsn) != QOVA_OK) return false;
                break;
            default:
                break;
        }
    }
    return s.received.size() >= count;
}

TEST(Router, DroppedConnectionStillEndsInOneNotice) {
    ScopedEnv timeout("QOVA_REPLY_TIMEOUT_MS", "400");
    Env env;
    // The router drops the connection when the request arrives, so no reply can come and only the
    // timeout notice remains.
    RouterProcess router({"--close-on-request"});
    Session s(router.address());
    ASSERT_EQ(s.openAll(), QOVA_OK);
    ASSERT_EQ(s.postChange("old-secret", "new-secret"), QOVA_OK);
    // The router drops the connection; the tool's loop closes and reopens
    // everything, never posting again.
    ASSERT_TRUE(runLikeTheTool(s, 1, 5s)) << "a call failed on the way back";
    EXPECT_EQ(s.received[0].type, QOVA_MSG_TIMEOUT);
    // Asking for a second message must fail within 800 ms. This shows the reopen did not post the
    // change again or produce a second notice.
    EXPECT_FALSE(runLikeTheTool(s, 2, 800ms));
    EXPECT_EQ(s.received.size(), 1u);  // and nothing more
}

TEST(Router, ReplyKeptWhileClosedArrivesAfterReopen) {
    // The timeout is longer than the whole test, so whatever arrives must be the real reply and
    // not a notice.
    ScopedEnv timeout("QOVA_REPLY_TIMEOUT_MS", "5000");
    Env env;
    RouterProcess router({"--reply-delay-ms", "300"});
    Session s(router.address());
    ASSERT_EQ(s.openAll(), QOVA_OK);
    ASSERT_EQ(s.postChange("old-secret", "new-secret"), QOVA_OK);
    // Closed within the router's 300 ms delay, so the reply is sent while the connection is down.
    qova_conn_close(s.conn);  // gone before the router answers
    // 600 ms is twice the router's delay, so its answer is surely on its way before the reopen.
    std::this_thread::sleep_for(600ms);
    // The tool's loop reopens the connection, publisher and listener. The kept reply then arrives
    // as data with code 0.
    ASSERT_TRUE(runLikeTheTool(s, 1, 4s)) << router.log();
    EXPECT_EQ(s.received[0].type, QOVA_MSG_DATA);
    EXPECT_EQ(s.received[0].code(), 0);
    EXPECT_FALSE(runLikeTheTool(s, 2, 800ms));
    EXPECT_EQ(s.received.size(), 1u);
}

TEST(Router, LateReplyAfterTimeoutIsDropped) {
    ScopedEnv timeout("QOVA_REPLY_TIMEOUT_MS", "200");
    Env env;
    // The reply comes at about 600 ms, after the 200 ms timeout. The notice arrives first, and the
    // second of turning covers the moment the late reply lands.
    RouterProcess router({"--reply-delay-ms", "600"});
    Session s(router.address());
    ASSERT_EQ(s.openAll(), QOVA_OK);
    ASSERT_EQ(s.postChange("old-secret", "new-secret"), QOVA_OK);
    ASSERT_TRUE(s.waitFor(1, 3s));
    s.turnFor(1s);
    ASSERT_EQ(s.received.size(), 1u);
    EXPECT_EQ(s.received[0].type, QOVA_MSG_TIMEOUT);
    // Dropping the late reply leaves the connection usable rather than in error.
    EXPECT_EQ(s.connState(), QOVA_STATE_ACTIVE);
}

TEST(Router, ReplyWaitsForAnActiveListener) {
    Env env;
    RouterProcess router;
    Session s(router.address());
    ASSERT_EQ(s.openAll(), QOVA_OK);
    // With the listener closed, the reply must be held rather than delivered or lost.
    ASSERT_EQ(qova_lsn_close(s.lsn), QOVA_OK);
    ASSERT_EQ(s.postChange("old-secret", "new-secret"), QOVA_OK);
    s.turnFor(500ms);
    EXPECT_TRUE(s.received.empty());
    // Reopening the listener alone is enough for the held reply to come through.
    ASSERT_EQ(qova_lsn_open(s.lsn, nullptr), QOVA_OK);
    ASSERT_TRUE(s.waitFor(1, 2s));
    EXPECT_EQ(s.received[0].code(), 0);
}

TEST(Router, UnreachableRouterFailsOpen) {
    testsupport::tlsIdentity();  // trusted: what fails is the address
    Env env;
    // A free port with nothing listening. The cases that follow cover an empty address, a missing
    // port, port 0 and a named port. Every one must fail at open with a connect error.
    const std::string port = std::to_string(testsupport::freeLoopbackPort());
    struct Case {
        std::string address;
        qova_result_t rc;
    };
    for (const Case& c :
         std::vector<Case>{{"127.0.0.1:" + port, QOVA_E_CONNECT},
                           {"", QOVA_E_CONNECT},
                           {"127.0.0.1", QOVA_E_CONNECT},
                           {"127.0.0.1:0", QOVA_E_CONNECT},
                           {"127.0.0.1:http", QOVA_E_CONNECT},
                           // A 64-byte label cannot be put in a DNS query, so the name fails
                           // to resolve without a packet leaving the host.
                           {std::string(64, 'h') + ".invalid:4001", QOVA_E_CONNECT}}) {
        Session s(c.address);
        // Creation succeeds for every address, since the address is only used at open.
        ASSERT_EQ(s.created, QOVA_OK) << c.address;
        EXPECT_EQ(qova_conn_open(s.conn, nullptr), c.rc) << c.address;
        EXPECT_EQ(s.connState(), QOVA_STATE_CLOSED) << c.address;
        // The publisher and a post both need an open connection and report not-ready.
        EXPECT_EQ(qova_pub_open(s.pub, ""), QOVA_E_NOT_READY);
        EXPECT_EQ(s.postChange("a", "b"), QOVA_E_NOT_READY);
    }
}

TEST(Router, EmptyApplicationNameFailsOpen) {
    Env env;
    RouterProcess router;
    qova_conn_t* conn = nullptr;
    // The URL carries an empty app_name. It is accepted at creation and only rejected at open.
    const std::string url = "zttcp://" + router.address() + ";app_name=;";
    ASSERT_EQ(qova_conn_new(url.c_str(), &conn), QOVA_OK);
    EXPECT_EQ(qova_conn_open(conn, nullptr), QOVA_E_URL);
    // Preset to a value that is not a state, so the check proves getstate wrote it.
    std::uint32_t state = 99;
    qova_conn_getstate(conn, &state);
    EXPECT_EQ(state, QOVA_STATE_CLOSED);
    qova_conn_destroy(conn);
}

// A byte relay between the library and the router, as a local attacker who
// took the router's port would run: it passes every byte on and keeps a
// copy of both directions.
class RecordingRelay {
  public:
    // port_ is declared before listen_, so it is initialized first and is ready when
    // listenLoopback gets it. The thread starts last, once the listening socket exists.
    explicit RecordingRelay(std::uint16_t routerPort)
        : router_port_(routerPort), listen_(testsupport::listenLoopback(port_)) {
        thread_ = std::thread([this] { pump(); });
    }
    ~RecordingRelay() {
        ::shutdown(listen_, SHUT_RDWR);
        stop();
        ::close(listen_);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // Everything that passed so far; call after the relay is stopped.
    const std::string& recorded() const { return recorded_; }
    // The joinable check makes a second call, as from the destructor after an explicit stop, do
    // nothing.
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

  private:
    void pump() {
        // Only one client is relayed. It is paired with a fresh connection to the router's port.
        const int client = ::accept(listen_, nullptr, nullptr);
        if (client < 0) return;
        const int router = testsupport::connectLoopback(router_port_);
        while (!stop_) {
            pollfd p[2] = {{client, POLLIN, 0}, {router, POLLIN, 0}};
            // The 20 ms poll limit lets stop_ be rechecked often. A timeout or poll error just
            // starts a new pass.
            if (::poll(p, 2, 20) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                // Hang-ups and errors are read too, so recv returns 0 or less and the relay ends
                // instead of spinning.
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char buf[4096];
                const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
                // Either side closing or failing stops the relay for both directions.
                if (n <= 0) {
                    stop_ = true;
                    break;
                }
                // Both directions go into one copy, in arrival order. MSG_NOSIGNAL keeps a closed
                // peer from raising SIGPIPE.
                recorded_.append(buf, static_cast<std::size_t>(n));
                ::send(p[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
            }
        }
        ::close(client);
        ::close(router);
    }
    std::uint16_t router_port_;
    std::uint16_t port_ = 0;
    int listen_ = -1;
    std::string recorded_;
    // Atomic because the test thread and the pump thread both write it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The change goes through the relay, and the relay's copy holds none of the
// three secrets (the local password, the old and the new one).
TEST(Router, ARelayRecordsNoSecretOfAChange) {
    Env env;
    RouterProcess router({"--local-pass", "relay-local-pass"});
    RecordingRelay relay(router.port());
    {
        // Inner scope, so the session is destroyed and its connection closed before the relay is
        // stopped and read.
        Session s(relay.address(), "local_pass=relay-local-pass");
        ASSERT_EQ(s.openAll(), QOVA_OK);
        ASSERT_EQ(s.postChange("old-secret", "relay-new-pass"), QOVA_OK);
        ASSERT_TRUE(s.waitFor(1, 5s));
        EXPECT_EQ(s.received[0].code(), 0);
    }
    relay.stop();
    // Over 500 bytes shows the exchange really passed through the relay, so the absence of the
    // secrets means something.
    EXPECT_GT(relay.recorded().size(), 500u);
    for (const char* secret : {"relay-local-pass", "old-secret", "relay-new-pass"})
        EXPECT_EQ(relay.recorded().find(secret), std::string::npos) << secret;
}

TEST(Router, LocalPasswordIsChecked) {
    Env env;
    RouterProcess router({"--local-pass", "letmein"});
    {
        Session wrong(router.address(), "local_pass=nope");
        // A wrong local password is refused and leaves the connection closed. So is a connection
        // that gives none.
        EXPECT_EQ(qova_conn_open(wrong.conn, nullptr), QOVA_E_REFUSED);
        EXPECT_EQ(wrong.connState(), QOVA_STATE_CLOSED);
        Session none(router.address());
        EXPECT_EQ(qova_conn_open(none.conn, nullptr), QOVA_E_REFUSED);
    }
    Session right(router.address(), "local_pass=letmein");
    ASSERT_EQ(right.openAll(), QOVA_OK);
    ASSERT_EQ(right.postChange("old-secret", "new-secret"), QOVA_OK);
    ASSERT_TRUE(right.waitFor(1, 5s));
    EXPECT_EQ(right.received[0].code(), 0);
}

TEST(Router, LostConnectionPutsEverythingInError) {
    Env env;
    RouterProcess router;
    Session s(router.address());
    ASSERT_EQ(s.openAll(), QOVA_OK);
    // Stopping the router cuts the open connection under the session.
    router.stop();
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (s.connState() == QOVA_STATE_ACTIVE && std::chrono::steady_clock::now() < end)
        EXPECT_NE(qova_conn_process(s.conn, 50, nullptr), QOVA_E_IO);
    EXPECT_EQ(s.connState(), QOVA_STATE_ERROR);
    EXPECT_EQ(s.pubState(), QOVA_STATE_ERROR);
    EXPECT_EQ(s.lsnState(), QOVA_STATE_ERROR);
    // In error, process and both opens are refused with a state error until the connection is
    // closed.
    EXPECT_EQ(qova_conn_process(s.conn, 1, nullptr), QOVA_E_STATE);
    EXPECT_EQ(qova_conn_open(s.conn, nullptr), QOVA_E_STATE);  // close first
    EXPECT_EQ(qova_pub_open(s.pub, nullptr), QOVA_E_STATE);
    // Closing the connection also returns the publisher and listener to closed.
    EXPECT_EQ(qova_conn_close(s.conn), QOVA_OK);
    EXPECT_EQ(s.connState(), QOVA_STATE_CLOSED);
    EXPECT_EQ(s.pubState(), QOVA_STATE_CLOSED);
    EXPECT_EQ(s.lsnState(), QOVA_STATE_CLOSED);
    // A reopen now reaches no router and fails to connect.
    EXPECT_EQ(qova_conn_open(s.conn, nullptr), QOVA_E_CONNECT);
}

// Several connections of one environment, each with a request in flight:
// every reply reaches the session that asked, once.  (That exactly one of
// many changes wins is the account store's rule, tested there.)
TEST(Router, EachConnectionGetsItsOwnReply) {
    Env env;
    // Rate limit 0 and a 100 ms delay keep all three requests in flight at once.
    RouterProcess router({"--rate-limit", "0", "--reply-delay-ms", "100"});
    const std::vector<std::string> oldPasswords = {"wrong-1", "old-secret", "wrong-2"};
    std::vector<std::unique_ptr<Session>> clients;
    for (const std::string& old : oldPasswords) {
        clients.push_back(std::make_unique<Session>(router.address()));
        ASSERT_EQ(clients.back()->openAll(), QOVA_OK);
        ASSERT_EQ(clients.back()->postChange(old, "new-secret"), QOVA_OK);
    }
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end) {
        std::size_t done = 0;
        for (auto& c : clients) {
            qova_conn_process(c->conn, 1, nullptr);
            done += c->received.size();
        }
        // Stop as soon as the total reaches one reply per client.
        if (done >= clients.size()) break;
    }
    for (auto& c : clients) c->turnFor(200ms);  // nothing more may come
    for (std::size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE(oldPasswords[i]);
        ASSERT_EQ(clients[i]->received.size(), 1u);
        // Only the second client gave the right old password, so it alone gets code 0. The others
        // get 1.
        EXPECT_EQ(clients[i]->received[0].code(), i == 1 ? 0 : 1);
    }
}

}  // namespace
}  // namespace qova::test
