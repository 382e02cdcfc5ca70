// End-to-end tests of qova-router over loopback TCP, each with a router of
// its own started on a free port.
#include <gtest/gtest.h>
#include <password_scheme.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <testsupport/net.h>
#include <testsupport/process.h>
#include <testsupport/scratch.h>
#include <testsupport/tls.h>
#include <testsupport/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "raw_client.h"
#include "router_test_support.h"

namespace qova::router::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The old password these tests change successfully on a router started with default input.
constexpr char kOld[] = "old-secret";

// Posts `body` as request `id` and expects a 169 with `code`.
void expectChange(RawClient& client, std::uint32_t id, const std::string& body, int code,
                  const std::string& text) {
    // Each reply is matched to its request by request_id and checked for the pwd_changer ref
    // before its fields are read.
    client.post(id, body);
    const auto reply = client.reply();
    ASSERT_TRUE(reply) << "no reply to request " << id;
    EXPECT_EQ(reply->request_id, id);
    EXPECT_EQ(reply->ref, "pwd_changer");
    ASSERT_EQ(reply->msg_id, pwdscheme::kChangePasswordReplyId);
    // Message id and size are asserted before replyFields, so the fields are never read from a
    // reply of another layout.
    ASSERT_EQ(reply->body.size(), pwdscheme::kChangePasswordReplySize);
    const ReplyFields f = replyFields(*reply);
    EXPECT_EQ(f.first, code) << "request " << id;
    EXPECT_EQ(f.text, text) << "request " << id;
}

// The policy and its texts are the password service's (its tests hold the
// table); here one refusal and one change show the way through the router.
TEST(Router, AnswersARefusalAndAChange) {
    RouterProcess router;
    RawClient client(router.port());
    client.open(sessionId(1));
    expectChange(client, 1, changeBody("wrong-one", "new-secret"), 1, "Wrong old password");
    expectChange(client, 2, changeBody(kOld, "new-secret"), 0, "Password changed");
    const std::string log = router.log();
    // No password may reach the log, not even the wrong guess, while the "code 0" line shows that
    // the outcome itself is logged.
    for (const char* secret : {kOld, "new-secret", "wrong-one"}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << "a password in the log:\n" << log;
    }
    EXPECT_NE(log.find("code 0"), std::string::npos) << log;
}

TEST(Router, ReadsThePasswordFromAFile) {
    testsupport::ScratchDir dir;
    const std::string path = dir.write("pw", "file-secret\r\nsecond line\n");
    // The file wins over "not-this-one" on standard input, and only its first line counts, with
    // the trailing CR removed: "file-secret\r\n" matches "file-secret".
    RouterProcess router({"--password-file", path}, "not-this-one");
    RawClient client(router.port());
    client.open(sessionId(2));
    expectChange(client, 1, changeBody("not-this-one", "x"), 1, "Wrong old password");
    expectChange(client, 2, changeBody("file-secret", "x"), 0, "Password changed");
}

// With close_notify or without (TLS then sees its stream cut short).
TEST(Router, AnswersAClientThatStoppedSending) {
    // With notify false the client stops without close_notify, so the router's TLS layer sees a
    // stream that was cut short; in both cases the queued request must still be answered before
    // the router closes.
    for (const bool notify : {true, false}) {
        SCOPED_TRACE(notify);
        RouterProcess router;
        RawClient client(router.port());
        client.open(sessionId(16));
        client.post(3, changeBody(kOld, "new"));
        client.shutdownSending(notify);
        const auto reply = client.reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(replyFields(*reply).first, 0);
        EXPECT_TRUE(client.closedWithin());
    }
}

TEST(Router, AnswersAFloodWithReply99) {
    // Three requests a second are served, and each refusal tells the client to wait 250 ms.
    RouterProcess router({"--rate-limit", "3", "--penalty-ms", "250"});
    RawClient client(router.port());
    client.open(sessionId(3));
    // Five requests in well under a second: the first three are served.
    // Refusals go out at once, ahead of the service's answers.
    for (std::uint32_t id = 1; id <= 5; ++id) client.post(id, changeBody("wrong", "x"));
    // Replies are keyed by request id because the two refusals overtake the three answers from the
    // service, so the arrival order differs from the sending order.
    std::map<std::uint32_t, wire::Reply> replies;
    for (int i = 0; i < 5; ++i) {
        auto reply = client.reply();
        ASSERT_TRUE(reply);
        replies.emplace(reply->request_id, std::move(*reply));
    }
    ASSERT_EQ(replies.size(), 5u);
    for (const auto& [id, reply] : replies) {
        const ReplyFields f = replyFields(reply);
        if (id <= 3) {
            EXPECT_EQ(reply.msg_id, pwdscheme::kChangePasswordReplyId);
            EXPECT_EQ(f.first, 1);
        } else {
            ASSERT_EQ(reply.msg_id, pwdscheme::kFloodReplyId);
            EXPECT_EQ(reply.body.size(), pwdscheme::kFloodReplySize);
            // Request 4 is the fourth seen within the second and reports 4; request 5 reports 5.
            EXPECT_EQ(f.first, static_cast<int>(id));  // queue_size: requests seen this second
            EXPECT_EQ(f.second, 250);
            EXPECT_EQ(f.text, "Too many requests");
        }
    }
    // Another connection has its own count.
    RawClient other(router.port());
    other.open(sessionId(4));
    expectChange(other, 1, changeBody("wrong", "x"), 1, "Wrong old password");
}

TEST(Router, SendsForcedRepliesWithoutCheckingAnything) {
    struct Case {
        std::vector<std::string> args;
        std::uint32_t msgId;
        std::size_t size;
        int first;
        std::string text;
    };
    // Flood replies (99) are 137 bytes long and the others are 260 bytes. Without --force-code the
    // code is 0 for 169 but 1 for 99, and without --force-text the text is "forced reply".
    const Case cases[] = {
        {{"--force-reply", "169", "--force-code", "7", "--force-text", "seven"},
         169,
         260,
         7,
         "seven"},
        {{"--force-reply", "169"}, 169, 260, 0, "forced reply"},
        {{"--force-reply", "100", "--force-code", "-3", "--force-text", "store failed"},
         100,
         260,
         -3,
         "store failed"},
        {{"--force-reply", "99", "--penalty-ms", "40"}, 99, 137, 1, "forced reply"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        RouterProcess router(c.args);
        RawClient client(router.port());
        client.open(sessionId(5));
        // Neither the password, the service nor the body size is looked at.
        client.post(9, "short", "pwd_changer", 421, "OTHER_SRV");
        const auto reply = client.reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->request_id, 9u);
        EXPECT_EQ(reply->msg_id, c.msgId);
        EXPECT_EQ(reply->body.size(), c.size);
        const ReplyFields f = replyFields(*reply);
        EXPECT_EQ(f.first, c.first);
        EXPECT_EQ(f.text, c.text);
    }
}

TEST(Router, NoReplyAnswersNothingAndKeepsTheConnection) {
    RouterProcess router({"--no-reply"});
    RawClient client(router.port());
    client.open(sessionId(6));
    client.post(1, changeBody(kOld, "new"));
    // No answer comes within 300 ms, and a second request is sent to show that the connection
    // still stays open.
    EXPECT_FALSE(client.reply(300ms));
    client.post(2, changeBody(kOld, "new"));
    EXPECT_FALSE(client.closedWithin(300ms));
    EXPECT_NE(router.log().find("not answered"), std::string::npos);
}

TEST(Router, DelaysRepliesByTheGivenTime) {
    RouterProcess router({"--reply-delay-ms", "300"});
    RawClient client(router.port());
    client.open(sessionId(7));
    // The time is taken before posting, so the elapsed time also covers sending and the password
    // check, and it can only exceed 300 ms.
    const Clock::time_point sent = Clock::now();
    expectChange(client, 1, changeBody(kOld, "new"), 0, "Password changed");
    EXPECT_GE(Clock::now() - sent, 300ms);
}

TEST(Router, CloseOnRequestClosesWithoutReply) {
    RouterProcess router({"--close-on-request"});
    RawClient client(router.port());
    client.open(sessionId(8));
    client.post(1, changeBody(kOld, "new"));
    EXPECT_TRUE(client.closedWithin());
}

TEST(Router, RefusesAWrongLocalPassword) {
    RouterProcess router({"--local-pass", "lp"});
    struct Case {
        std::string pass;
        wire::WelcomeStatus status;
    };
    for (const Case& c :
         {Case{"nope", wire::WelcomeStatus::BadLocalPass},
          Case{"", wire::WelcomeStatus::BadLocalPass}, Case{"lp", wire::WelcomeStatus::Accepted}}) {
        SCOPED_TRACE(c.pass);
        RawClient client(router.port());
        EXPECT_EQ(client.hello(sessionId(9), c.pass).status, c.status);
        // A refused client is closed after its Welcome. The accepted one subscribes to pwd_changer
        // and then makes a request, to show that it is fully served.
        if (c.status != wire::WelcomeStatus::Accepted) {
            EXPECT_TRUE(client.closedWithin());
        } else {
            client.sendBytes(
                wire::encode(wire::FrameType::Subscribe, wire::Subscription{"pwd_changer"}));
            expectChange(client, 1, changeBody("wrong", "x"), 1, "Wrong old password");
        }
    }
    // The wrong local password is never echoed into the log.
    EXPECT_EQ(router.log().find("nope"), std::string::npos);
}

// Builds a frame by hand: a four-byte big-endian length, the version byte, the type byte, then the
// payload. The length is given separately, so it can disagree with the payload; for example
// frameBytes(2, 1, 5, "") yields the bytes 00 00 00 02 01 05.
std::string frameBytes(std::uint32_t length, std::uint8_t version, std::uint8_t type,
                       const std::string& payload) {
    std::string out;
    // Shifts of 24, 16, 8 and 0 emit the highest byte first.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(length >> shift));
    out.push_back(static_cast<char>(version));
    out.push_back(static_cast<char>(type));
    return out + payload;
}

TEST(Router, AMalformedFrameClosesOnlyItsConnection) {
    RouterProcess router;
    RawClient bystander(router.port());
    bystander.open(sessionId(10));
    const std::string goodRequest =
        wire::encode(wire::Request{1, pwdscheme::kServiceName, "r", 421, changeBody("a", "b")});
    // Removing the last 32 bytes leaves the blob's own length saying 132.
    std::string truncated = goodRequest;  // body blob says 132 bytes, only 100 follow
    truncated.resize(truncated.size() - 32);
    // Byte 3 is the low byte of the big-endian frame length, as laid out by frameBytes. Lowering
    // it by 32 keeps the frame length in step with the shortened bytes, so the failure comes from
    // parsing the Request payload rather than from the frame.
    truncated[3] = static_cast<char>(truncated[3] - 32);
    struct Case {
        const char* name;
        bool afterHello;
        std::string bytes;
        const char* reason;  // what the router's log gives as the reason
    };
    // Each case gives a reason from a different check: frame length bounds, version, type, payload
    // parsing, body size, service, message id, the order of Hello, and frames a client must not
    // send. In "garbage first" the fifth byte, '/', sits where the version goes, giving 47.
    const Case cases[] = {
        {"length 0", true, frameBytes(0, 1, 5, ""), "frame length 0 out of bounds"},
        {"length 1", true, frameBytes(1, 1, 5, ""), "frame length 1 out of bounds"},
        {"length past the bound", true, frameBytes(70000, 1, 5, ""), "length 70000 out of bounds"},
        {"bad version", true, frameBytes(2, 9, 5, ""), "unsupported protocol version 9"},
        {"unknown type", true, frameBytes(2, 1, 42, ""), "unknown frame type 42"},
        {"truncated payload", true, truncated, "malformed Request: payload too short"},
        {"wrong body size", true,
         wire::encode(wire::Request{1, pwdscheme::kServiceName, "r", 421, std::string(131, 'a')}),
         "body of 131 bytes"},
        {"unknown service", true,
         wire::encode(wire::Request{1, "NOPE_SRV", "r", 421, changeBody("a", "b")}),
         "unknown service \"NOPE_SRV\""},
        {"unknown message id", true,
         wire::encode(wire::Request{1, pwdscheme::kServiceName, "r", 169, changeBody("a", "b")}),
         "unknown message id 169"},
        {"garbage", true, "\xff\xfe\xfd\xfc garbage garbage", "length 4294901244 out of bounds"},
        {"garbage first", false, "GET / HTTP/1.0\r\n\r\n", "unsupported protocol version 47"},
        {"request before Hello", false, goodRequest, "expected Hello first, got Request"},
        {"second Hello", true, wire::encode(wire::Hello{sessionId(1), "x", ""}), "a second Hello"},
        {"reply from a client", true, wire::encode(wire::Reply{1, "r", 169, ""}),
         "unexpected Reply frame"},
        {"short Subscribe", true,
         frameBytes(4, 1, 3,
                    std::string("\0\x09"
                                "ab",
                                4)),
         "malformed Subscribe: payload too short"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(router.port());
        // Cases with afterHello false send their bytes as the first frame, which is how "request
        // before Hello" reaches the order check.
        if (c.afterHello) client.open(sessionId(11));
        client.sendBytes(c.bytes);
        EXPECT_TRUE(client.closedWithin());
    }
    const std::string log = router.log();
    // The log is read once after every case has been closed, and each reason must appear somewhere
    // in it.
    for (const Case& c : cases) EXPECT_NE(log.find(c.reason), std::string::npos) << c.name;
    // The router still serves the connection that behaved.
    expectChange(bystander, 1, changeBody("wrong", "x"), 1, "Wrong old password");
    // Signal 0 delivers nothing; it only checks that the router process still exists.
    EXPECT_EQ(::kill(router.pid(), 0), 0);
}

TEST(Router, KeepsAReplyForItsSessionOnly) {
    // The 200 ms delay lets the client disconnect before its reply is ready, so the reply has to
    // be kept.
    RouterProcess router({"--reply-delay-ms", "200"});
    {
        RawClient client(router.port());
        client.open(sessionId(12));
        client.post(77, changeBody(kOld, "new"));
    }  // gone before the reply is ready
    // Waiting 400 ms, twice the delay, makes sure the reply is ready and kept before anyone
    // reconnects.
    std::this_thread::sleep_for(400ms);

    RawClient stranger(router.port());  // same ref, another session
    stranger.open(sessionId(13));
    // Another session with the same ref gets nothing, because kept replies belong to the session
    // that made the request.
    EXPECT_FALSE(stranger.reply(300ms));

    RawClient back(router.port());
    back.open(sessionId(12));
    const auto reply = back.reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->request_id, 77u);
    EXPECT_EQ(replyFields(*reply).first, 0);
    // Delivering the kept reply removes it, so a second read finds nothing.
    EXPECT_FALSE(back.reply(200ms));  // delivered once only
}

TEST(Router, DropsAKeptReplyAfterKeepMs) {
    // The reply is ready after about 100 ms and dropped about 200 ms later; the 600 ms sleep is
    // well past that point.
    RouterProcess router({"--reply-delay-ms", "100", "--keep-ms", "200"});
    {
        RawClient client(router.port());
        client.open(sessionId(14));
        client.post(5, changeBody(kOld, "new"));
    }
    std::this_thread::sleep_for(600ms);
    RawClient back(router.port());
    back.open(sessionId(14));
    EXPECT_FALSE(back.reply(300ms));
}

TEST(Router, StopsWithStatusZeroOnSigtermAndSigint) {
    for (const int signal : {SIGTERM, SIGINT}) {
        RouterProcess router;
        RawClient client(router.port());  // an open connection does not hold it up
        client.open(sessionId(15));
        ASSERT_EQ(::kill(router.pid(), signal), 0);
        int status = 0;
        // waitFor collects the exit status within 5 s; a router that hung on the open connection
        // would fail here.
        ASSERT_TRUE(testsupport::waitFor(router.pid(), status, 5s)) << "signal " << signal;
        ASSERT_TRUE(WIFEXITED(status)) << "signal " << signal;
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_TRUE(client.closedWithin());
    }
    // stop() must also end with status 0.
    RouterProcess router;
    const int status = router.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Router, RefusesToStartOnBadInput) {
    struct Case {
        std::vector<std::string> args;
        std::string input;
        int status;
        std::string message;
    };
    const std::vector<std::string> anyPort{"--listen", "127.0.0.1:0"};
    testsupport::ScratchDir dir;
    // A copy of the test key is made readable by its group (0640), which the router must refuse.
    const std::string sharedKey =
        dir.write("shared.key", testsupport::readFile(testsupport::tlsIdentity().key));
    ::chmod(sharedKey.c_str(), 0640);
    const std::string cert = testsupport::tlsIdentity().cert;
    // Status 2 marks a bad command line and status 1 marks failures met while starting: TLS files,
    // the password, listening and resolving.
    const Case cases[] = {
        {{"--tls-key", sharedKey}, "pw\n", 2, "needs --tls-cert PATH and --tls-key PATH"},
        {{"--tls-name", "x"}, "pw\n", 2, "--tls-name needs --make-tls"},
        {{"--tls-cert", cert, "--tls-key", sharedKey}, "pw\n", 1, "has mode 0640: others may read"},
        {{"--tls-cert", sharedKey, "--tls-key", sharedKey},
         "pw\n",
         1,
         "cannot load the certificate"},
        {{"--make-tls", "--tls-cert", cert, "--tls-key", dir.path("new.key")},
         "",
         1,
         "exists already; nothing was created"},
        {{"--bogus"}, "pw\n", 2, "unrecognised option"},
        {{"--listen", "nohost"}, "pw\n", 2, "--listen needs HOST:PORT"},
        {{"--listen", "127.0.0.1:65536"}, "pw\n", 2, "out of range"},
        {{"--rate-limit", "5x"}, "pw\n", 2, "needs a number"},
        {{"--force-code", "3"}, "pw\n", 2, "needs --force-reply"},
        {anyPort, "", 1, "no account password"},
        {anyPort, "\n", 1, "password is empty"},
        {anyPort, std::string(66, 'p') + "\n", 1, "longer than 65"},
        {{"--listen", "127.0.0.1:0", "--password-file", "/nonexistent/pw"}, "", 1, "cannot open"},
        {{"--listen", "203.0.113.1:4001"}, "pw\n", 1, "cannot listen"},
        // A 64-byte label cannot be put in a DNS query: no packet leaves the host.
        {{"--listen", std::string(64, 'h') + ".invalid:4001"}, "pw\n", 1, "cannot resolve"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        const testsupport::RunResult r = runRouter(c.args, c.input);
        EXPECT_EQ(r.exitCode(), c.status);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // --make-tls left what it would have made alone, and makes keys for
    // their owner only.
    struct stat info {};
    // The failed --make-tls must not have created new.key.
    EXPECT_NE(::stat(dir.path("new.key").c_str(), &info), 0);
    ASSERT_EQ(::stat(testsupport::tlsIdentity().key.c_str(), &info), 0);
    // The key made for the shared test identity is readable and writable by its owner only.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// Only TLS 1.3 is spoken: a Hello in clear and a TLS 1.2 client are cut
// off in the handshake, with no Welcome, and the router serves on.
TEST(Router, RefusesClientsWithoutTls13) {
    RouterProcess router;
    {
        const int fd = testsupport::connectLoopback(router.port());
        // A Hello sent in clear text, where the router expects a TLS handshake.
        const std::string hello = wire::encode(wire::Hello{sessionId(1), "clear", ""});
        ASSERT_EQ(::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(hello.size()));
        const timeval limit{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string got;
        char buf[512];
        // Reads until the router closes the connection or the 5 s receive timeout ends the loop;
        // no Welcome may appear in the bytes received.
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, n);
        ::close(fd);
        EXPECT_EQ(got.find("welcome"), std::string::npos);
    }
    {
        // A client limited to TLS 1.2, which a TLS 1.3-only router must refuse.
        const testsupport::TlsContext old = testsupport::clientContext(TLS1_2_VERSION);
        testsupport::TlsChannel channel(testsupport::connectLoopback(router.port()), old.get(),
                                        testsupport::TlsChannel::Role::Client);
        std::string why;
        EXPECT_FALSE(channel.handshake(why));
    }
    // The router logs the second refusal when it has read the client's alert.
    EXPECT_TRUE(testsupport::eventually(
        [&] { return countOf(router.log(), "TLS handshake failed") == 2; }, 5s))
        << router.log();
    RawClient client(router.port());
    // After both refusals a proper TLS client is still welcomed.
    EXPECT_EQ(client.hello(sessionId(2)).status, wire::WelcomeStatus::Accepted);
}

TEST(Router, RefusesAnAddressInUse) {
    RouterProcess first;
    // A second router pointed at the first one's address must fail to listen and report that
    // address.
    const testsupport::RunResult r = runRouter({"--listen", first.address()}, "pw\n");
    EXPECT_EQ(r.exitCode(), 1);
    EXPECT_NE(r.err.find("cannot listen on " + first.address()), std::string::npos) << r.err;
}

}  // namespace
}  // namespace qova::router::testing
