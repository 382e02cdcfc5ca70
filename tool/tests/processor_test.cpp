// The session against the scripted gateway double: set-up texts, teardown
// after a failure at every step, the loop, the request body, every reply.
#include "processor.h"

#include <gtest/gtest.h>
#include <password_scheme.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "log.h"
#include "qova_double.h"

namespace {

using qova_double::Message;
using qova_double::Step;
using Names = std::vector<std::string>;

// The base record for every test: a loopback host, port 4001, an application name and two
// different passwords.
ParamData defaults() {
    ParamData p;
    p.host = "127.0.0.1";
    p.port = 4001;
    p.app_name = "pwd_changer";
    p.old_password = "old-secret";
    p.new_password = "new-secret";
    return p;
}

// Builds a reply with the password scheme's reply id and a body encoded from `code` and `text`.
// The message type is left at Message's default.
Message reply169(std::int32_t code, const std::string& text) {
    Message m;
    m.msg_id = pwdscheme::kChangePasswordReplyId;
    m.body = pwdscheme::encodeChangeReply(code, text);
    return m;
}

// Builds any message with a type, id and body chosen by the caller. Used for malformed replies and
// foreign ids.
Message raw(std::uint32_t type, std::uint32_t id, std::string body) {
    Message m;
    m.type = type;
    m.msg_id = id;
    m.body = std::move(body);
    return m;
}

struct Output {
    std::string out;
    std::string err;
};

class ProcessorTest : public ::testing::Test {
  protected:
    // The double's script and record, and the global use_gateway_log, last across tests, so both
    // are reset before and after each test.
    void SetUp() override {
        qova_double::reset();
        use_gateway_log = false;
    }
    void TearDown() override { use_gateway_log = false; }

    // Runs init and run on a fresh Processor, destroys it, and returns what
    // reached the console; `error` gets the exception's text, if any.
    Output session(const ParamData& params, std::string* error = nullptr,
                   bool* succeeded = nullptr) {
        // Capture starts before the Processor is built. That way the output of init, run and the
        // destructor, which runs at the end of the try block, all land in the result.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        try {
            Processor processor(params);
            processor.init();
            processor.run();
            // Set only when run returns normally; after a throw the caller's value is left as it
            // was.
            if (succeeded != nullptr) {
                *succeeded = processor.isSucceeded();
            }
        } catch (const std::runtime_error& e) {
            if (error != nullptr) {
                *error = e.what();
            }
        }
        Output o;
        o.out = testing::internal::GetCapturedStdout();
        o.err = testing::internal::GetCapturedStderr();
        return o;
    }

    const qova_double::Record& rec() { return qova_double::record(); }

    // The set-up calls (before the loop first reads the connection state).
    Names setUp() {
        const Names all = rec().names();
        // Everything before the first connection state read is set-up; if no state was read, it is
        // every recorded call.
        const auto loop = std::find(all.begin(), all.end(), "qova_conn_getstate");
        return Names(all.begin(), loop);
    }

    // What the loop did, pass by pass: each pass begins with reading the
    // connection state, and holds the calls that act (open, close, process,
    // the request).  Reading the publisher's and the listener's state is
    // left out: the contract fixes what a pass does, not how it looks.
    // The teardown after the last pass is not included.
    std::vector<Names> passes() {
        const Names all = rec().names();
        // Calls after the last state read belong to teardown and are left out of the passes.
        std::size_t end = 0;  // one past the last state read
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (all[i].find("_getstate") != std::string::npos) end = i + 1;
        }
        std::vector<Names> out;
        for (std::size_t i = 0; i < end; ++i) {
            if (all[i] == "qova_conn_getstate") {
                out.emplace_back();
            } else if (!out.empty() && all[i].find("_getstate") == std::string::npos) {
                out.back().push_back(all[i]);
            }
        }
        return out;
    }

    // The calls made after the last call named `after`.
    Names callsAfterLast(const std::string& after) {
        const Names all = rec().names();
        // Counts down from the end; for an empty record the loop does not run, and `{}` is
        // returned.
        for (std::size_t i = all.size(); i-- > 0;) {
            if (all[i] == after) {
                return Names(all.begin() + static_cast<long>(i) + 1, all.end());
            }
        }
        return {};
    }
};

// ---- set-up ----------------------------------------------------------------

struct SetupCase {
    const char* label;
    std::string ini, host, local_pass;
    unsigned short port;
    std::string settings, connUrl;
};

TEST_F(ProcessorTest, SettingsTextAndUrls) {
    const SetupCase cases[] = {
        {"defaults", "", "127.0.0.1", "", 4001, "log=null;subsystems=mq,mqpwd,replclient",
         "zttcp://127.0.0.1:4001;app_name=pwd_changer;"},
        {"ini", "/etc/q.ini", "127.0.0.1", "", 4001,
         "ini=/etc/q.ini;subsystems=mq,mqpwd,replclient",
         "zttcp://127.0.0.1:4001;app_name=pwd_changer;"},
        {"port 0", "", "127.0.0.1", "", 0, "log=null;subsystems=mq,mqpwd,replclient",
         "zttcp://127.0.0.1;app_name=pwd_changer;"},
        {"empty host", "", "", "", 4001, "log=null;subsystems=mq,mqpwd,replclient",
         "zttcp://;app_name=pwd_changer;"},
        {"local pass", "", "gw.example", "l0cal", 65535, "log=null;subsystems=mq,mqpwd,replclient",
         "zttcp://gw.example:65535;app_name=pwd_changer;local_pass=l0cal"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        qova_double::reset();
        ParamData p = defaults();
        p.ini = c.ini;
        p.host = c.host;
        p.port = c.port;
        p.local_pass = c.local_pass;
        {
            Processor processor(p);
            processor.init();
            // init sets use_gateway_log only when an ini path is given; the check at 825 shows the
            // destructor clears it again.
            EXPECT_EQ(use_gateway_log, !c.ini.empty());
        }
        EXPECT_FALSE(use_gateway_log);
        EXPECT_EQ(rec().first("qova_env_open")->args, Names{c.settings});
        EXPECT_EQ(rec().first("qova_conn_new")->args, Names{c.connUrl});
        const auto* pub = rec().first("qova_pub_new");
        ASSERT_NE(pub, nullptr);
        EXPECT_EQ(pub->args.at(1), pwdscheme::publisherUrl());
        const auto* lsn = rec().first("qova_lsn_new");
        ASSERT_NE(lsn, nullptr);
        EXPECT_EQ(lsn->args.at(1), pwdscheme::kListenerUrl);
        // The double records pointer arguments as "ptr", so this shows that some pointer is
        // passed, here the Processor.
        EXPECT_EQ(lsn->args.at(2), "ptr") << "the Processor is the callback's user data";
        // Set-up opens nothing on the network.
        EXPECT_EQ(rec().count("qova_conn_open"), 0u);
    }
}

// One gateway call made to fail during set-up, the text it must produce, and the exact calls
// expected after it.
struct FailureCase {
    const char* operation;
    qova_result_t result;
    const char* message;
    Names teardown;  // calls after the failing one
};

// The teardown lists show that only what was created is released. When qova_conn_new fails,
// nothing but qova_env_close follows. A failure of qova_pub_new closes and destroys the
// connection. 0xFFFFFFFF is printed as the unsigned 4294967295.
TEST_F(ProcessorTest, SetupFailureReleasesWhatExists) {
    const FailureCase cases[] = {
        {"qova_env_open",
         0xFFFFFFFFu,
         "Error of qova_env_open, code: 4294967295",
         {"qova_env_close"}},
        {"qova_conn_new", QOVA_E_URL, "Error of qova_conn_new, code: 131077", {"qova_env_close"}},
        {"qova_pub_new",
         QOVA_E_SCHEME,
         "Error of qova_pub_new, code: 131081",
         {"qova_conn_close", "qova_conn_destroy", "qova_env_close"}},
        {"qova_lsn_new",
         QOVA_E_URL,
         "Error of qova_lsn_new, code: 131077",
         {"qova_conn_close", "qova_pub_destroy", "qova_conn_destroy", "qova_env_close"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation);
        qova_double::reset();
        // Scripts the result of the named operation, so its call fails with that code.
        qova_double::script().results[c.operation] = {c.result};
        std::string error;
        const Output o = session(defaults(), &error);
        EXPECT_EQ(error, c.message);
        EXPECT_EQ(o.err, std::string(c.message) + "\n") << "logged once as Error";
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(callsAfterLast(c.operation), c.teardown);
        EXPECT_EQ(rec().count("qova_env_close"), 1u);
        // Every object the double handed out has been released, whichever step failed.
        EXPECT_EQ(rec().live_objects, 0);
        EXPECT_FALSE(use_gateway_log);
    }
}

TEST_F(ProcessorTest, TeardownOrderAfterACompleteRun) {
    qova_double::script().steps = {Step::deliver(reply169(0, "Password changed"))};
    bool ok = false;
    session(defaults(), nullptr, &ok);
    EXPECT_TRUE(ok);
    // The last listener state read is followed by exactly the teardown sequence from the header.
    // use_gateway_log does not show up here, since clearing it is not a gateway call.
    EXPECT_EQ(callsAfterLast("qova_lsn_getstate"),
              (Names{"qova_conn_close", "qova_lsn_destroy", "qova_pub_destroy", "qova_conn_destroy",
                     "qova_env_close"}));
    EXPECT_EQ(rec().live_objects, 0);
}

TEST_F(ProcessorTest, TeardownWithoutInitStillClosesTheEnvironment) {
    { Processor processor(defaults()); }
    // Even without init, the destructor calls qova_env_close, and only that: no close or destroy
    // is called for the handles that were never created.
    EXPECT_EQ(rec().names(), Names{"qova_env_close"});
}

// ---- the loop ----------------------------------------------------------------

TEST_F(ProcessorTest, BringsUpOneStepPerPassAndPostsOnce) {
    qova_double::script().steps = {Step::deliver(reply169(0, "Password changed"))};
    session(defaults());
    EXPECT_EQ(setUp(), (Names{"qova_env_open", "qova_conn_new", "qova_pub_new", "qova_lsn_new"}));
    const std::vector<Names> expected = {
        {"qova_conn_open"},                      // connection closed -> open
        {"qova_conn_process", "qova_pub_open"},  // publisher closed -> open
        {"qova_conn_process", "qova_lsn_open"},  // listener closed -> open
        {"qova_conn_process", "qova_pub_msgnew", "qova_pub_post", "qova_pub_msgfree"},  // request
        {"qova_conn_process"},  // the reply arrives; the pass ends, nothing is sent
    };
    EXPECT_EQ(passes(), expected);
    const auto* process = rec().first("qova_conn_process");
    EXPECT_EQ(process->args, (Names{"1", "null"}));
    EXPECT_EQ(rec().first("qova_conn_open")->args.at(1), "null");
    EXPECT_EQ(rec().first("qova_pub_open")->args.at(1), "");
    EXPECT_EQ(rec().first("qova_lsn_open")->args.at(1), "");
    EXPECT_EQ(rec().first("qova_pub_msgnew")->args, (Names{"ptr", "1", "421"}));
    EXPECT_EQ(rec().first("qova_pub_post")->args.at(2), "1");
}

// Two hundred QOVA_E_TIMEOUT results from processing are not failures. However many quiet passes
// there are, the request is posted once.
TEST_F(ProcessorTest, ManyQuietPassesStillOneRequest) {
    auto& steps = qova_double::script().steps;
    for (int i = 0; i < 200; ++i) {
        steps.push_back(Step::returns(QOVA_E_TIMEOUT));
    }
    steps.push_back(Step::deliver(reply169(0, "ok")));
    bool ok = false;
    session(defaults(), nullptr, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(rec().count("qova_pub_post"), 1u);
    EXPECT_GE(rec().count("qova_conn_process"), 203u);
}

// After the connection is lost, all three objects are opened a second time. The requestSent state
// keeps a second request from being created or posted.
TEST_F(ProcessorTest, LostConnectionIsReopenedWithoutASecondRequest) {
    qova_double::script().steps = {Step::loseConnection(), Step::returns(QOVA_E_TIMEOUT),
                                   Step::returns(QOVA_E_TIMEOUT),
                                   Step::deliver(reply169(0, "Password changed"))};
    bool ok = false;
    session(defaults(), nullptr, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(rec().count("qova_conn_open"), 2u);
    EXPECT_EQ(rec().count("qova_pub_open"), 2u);
    EXPECT_EQ(rec().count("qova_lsn_open"), 2u);
    EXPECT_EQ(rec().count("qova_pub_post"), 1u);
    EXPECT_EQ(rec().count("qova_pub_msgnew"), 1u);
    // The error states were met with a close (besides the one at teardown).
    EXPECT_EQ(rec().count("qova_conn_close"), 2u);
    EXPECT_EQ(rec().count("qova_pub_close"), 1u);
}

TEST_F(ProcessorTest, ErrorStatesAreClosedAndOtherStatesPolled) {
    auto& states = qova_double::script().states;
    // State reads are scripted call by call. Each object goes through error, then opening, and
    // then the double's own progression.
    states["qova_conn_getstate"] = {QOVA_STATE_ERROR, QOVA_STATE_OPENING, QOVA_STATE_OPENING};
    states["qova_pub_getstate"] = {QOVA_STATE_ERROR, QOVA_STATE_OPENING};
    states["qova_lsn_getstate"] = {QOVA_STATE_ERROR, QOVA_STATE_OPENING};
    qova_double::script().steps = {Step::deliver(reply169(0, "ok"))};
    session(defaults());
    // Per these passes, the connection is processed only once it is past the error, opening and
    // closed states, and each pass acts on at most one object.
    const std::vector<Names> expected = {
        {"qova_conn_close"},  // connection in error -> close
        {},                   // opening: nothing, not even processing
        {},
        {"qova_conn_open"},                       // closed -> open
        {"qova_conn_process", "qova_pub_close"},  // publisher in error -> close
        {"qova_conn_process"},                    // opening: nothing
        {"qova_conn_process", "qova_pub_open"},   // closed -> open
        {"qova_conn_process", "qova_lsn_close"},  // listener in error -> close
        {"qova_conn_process"},                    // opening: nothing
        {"qova_conn_process", "qova_lsn_open"},   // closed -> open
        {"qova_conn_process", "qova_pub_msgnew", "qova_pub_post", "qova_pub_msgfree"},
        {"qova_conn_process"},
    };
    EXPECT_EQ(passes(), expected);
}

TEST_F(ProcessorTest, LoopFailuresCarryTheOperationsMessage) {
    struct Case {
        const char* operation;
        std::map<std::string, std::deque<std::uint32_t>> states;
    };
    // Each gateway call of the loop is made to fail once. The close operations need a scripted
    // ERROR state, or they would never be called.
    const Case cases[] = {
        {"qova_conn_getstate", {}},
        {"qova_conn_open", {}},
        {"qova_conn_close", {{"qova_conn_getstate", {QOVA_STATE_ERROR}}}},
        {"qova_conn_process", {}},
        {"qova_pub_getstate", {}},
        {"qova_pub_open", {}},
        {"qova_pub_close", {{"qova_pub_getstate", {QOVA_STATE_ERROR}}}},
        {"qova_lsn_getstate", {}},
        {"qova_lsn_open", {}},
        {"qova_lsn_close", {{"qova_lsn_getstate", {QOVA_STATE_ERROR}}}},
        {"qova_pub_msgnew", {}},
        {"qova_pub_post", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation);
        qova_double::reset();
        qova_double::script().results[c.operation] = {0xFFFFFFFFu};
        qova_double::script().states = c.states;
        std::string error;
        const Output o = session(defaults(), &error);
        const std::string message = std::string("Error of ") + c.operation + ", code: 4294967295";
        EXPECT_EQ(error, message);
        EXPECT_EQ(o.err, message + "\n");
        EXPECT_EQ(rec().count("qova_env_close"), 1u);
        // Checked for every case, including a failed qova_pub_post: the request message is still
        // freed.
        EXPECT_EQ(rec().live_objects, 0) << "a message not freed after a failed post?";
    }
}

TEST_F(ProcessorTest, ProcessTimeoutIsNoFailureButOtherResultsAre) {
    // The timeout is passed over. The following I/O result ends the run with an error, after the
    // request has already been posted.
    qova_double::script().steps = {Step::returns(QOVA_E_TIMEOUT), Step::returns(QOVA_E_IO)};
    std::string error;
    session(defaults(), &error);
    EXPECT_EQ(error, "Error of qova_conn_process, code: 131084");
    EXPECT_EQ(rec().count("qova_pub_post"), 1u);
}

// ---- the request ------------------------------------------------------------------

TEST_F(ProcessorTest, RequestBodyHoldsBothPasswordsNulTerminated) {
    // Cases include passwords at the 65-character limit. The body is two 66-byte fields, old at
    // offset 0 and new at 66, each ending in a NUL at 65 and 131. For "a", the bytes after it up
    // to 65 are zero.
    const std::string longest(65, 'o');
    const std::string other = std::string(64, 'n') + "N";
    const std::pair<std::string, std::string> cases[] = {
        {"old-secret", "new-secret"}, {longest, other}, {"a", longest}};
    for (const auto& [oldPwd, newPwd] : cases) {
        qova_double::reset();
        qova_double::script().steps = {Step::deliver(reply169(0, "ok"))};
        ParamData p = defaults();
        p.old_password = oldPwd;
        p.new_password = newPwd;
        session(p);
        ASSERT_EQ(rec().posted_bodies.size(), 1u);
        const std::string& body = rec().posted_bodies[0];
        ASSERT_EQ(body.size(), 132u);
        std::string expected(132, '\0');
        expected.replace(0, oldPwd.size(), oldPwd);
        expected.replace(66, newPwd.size(), newPwd);
        EXPECT_EQ(body, expected);
        EXPECT_EQ(body[65], '\0');
        EXPECT_EQ(body[131], '\0');
        // The double keeps the bytes as they were when the message was freed; all 132 being zero
        // shows the passwords were overwritten before qova_pub_msgfree.
        EXPECT_EQ(rec().freed_bodies, std::vector<std::string>{std::string(132, '\0')})
            << "the tool wipes the body itself before the message is freed";
    }
}

TEST_F(ProcessorTest, ARequestBodyTooSmallIsRefusedNotOverrun) {
    // The double hands out a 100-byte body, smaller than the 132 bytes the request needs. The
    // message must be refused and freed without a post.
    qova_double::script().msg_body_size = 100;
    std::string error;
    session(defaults(), &error);
    EXPECT_EQ(error, "Error of qova_pub_msgnew: request body of 100 bytes, 132 needed");
    EXPECT_EQ(rec().count("qova_pub_post"), 0u);
    EXPECT_EQ(rec().live_objects, 0);
}

// ---- replies --------------------------------------------------------------------------

struct ReplyCase {
    const char* label;
    Message message;
    bool succeeded;
    std::string out;
    std::string err;
};

TEST_F(ProcessorTest, EveryReplyKindItsLinesAndVerdict) {
    // Two bytes cannot hold the 4-byte result code. The null-body variant has a length of 0 and no
    // data pointer.
    Message shortReply = raw(QOVA_MSG_DATA, 169, std::string("\0\0", 2));
    Message nullReply = raw(QOVA_MSG_DATA, 169, "");
    nullReply.null_body = true;
    std::string noNul(4, '\0');
    // Here the text ends at the end of the body, not at a NUL.
    noNul += "abcdef";  // a 10-byte body whose text has no NUL
    std::string longText(300, 'm');
    Message fullText = reply169(3, "");
    // Fills the whole 256-byte text field after the 4-byte code with no NUL, so the printed
    // message stops at 255 characters.
    fullText.body.replace(4, 256, longText.substr(0, 256));  // no NUL in the whole field
    // A peer's controls are shown, not obeyed, in the result line and in the dump.
    const std::string peerDump = "KOLMA_MSG100 code=7 message=store\x1b[2J failed";
    const std::string dumped = "KOLMA_MSG100 code=7 message=store\\x1B[2J failed";

    // Success goes to standard output and a refusal to standard error. Result code -1 is printed
    // as unsigned 4294967295. Percent signs are printed literally. Control bytes appear as
    // uppercase \xHH. A 169 too short for its code is treated like any other message: the dump on
    // standard output, "Unsuccessful result" on standard error.
    const ReplyCase cases[] = {
        {"169 success", reply169(0, "Password changed"), true,
         "Successful results; Result code: 0; message: Password changed\n", ""},
        {"169 wrong old", reply169(1, "Wrong old password"), false, "",
         "Unsuccessful results; Result code: 1; message: Wrong old password\n"},
        {"169 controls", reply169(1, "refused\x1b]0;pwned\x07\r\nforged"), false, "",
         "Unsuccessful results; Result code: 1; message: "
         "refused\\x1B]0;pwned\\x07\\x0D\\x0Aforged\n"},
        {"169 code -1", reply169(-1, "boom"), false, "",
         "Unsuccessful results; Result code: 4294967295; message: boom\n"},
        {"169 percent", reply169(0, "100% done %s %1% %%"), true,
         "Successful results; Result code: 0; message: 100% done %s %1% %%\n", ""},
        {"169 text without NUL stops at 255", fullText, false, "",
         "Unsuccessful results; Result code: 3; message: " + std::string(255, 'm') + "\n"},
        {"169 text stops at the body's end", raw(QOVA_MSG_DATA, 169, noNul), true,
         "Successful results; Result code: 0; message: abcdef\n", ""},
        {"169 only a code", raw(QOVA_MSG_DATA, 169, std::string(4, '\0')), true,
         "Successful results; Result code: 0; message: \n", ""},
        {"169 too short for a code", shortReply, false, dumped + "\n", "Unsuccessful result\n"},
        {"169 without body", nullReply, false, dumped + "\n", "Unsuccessful result\n"},
        {"99 flood", raw(QOVA_MSG_DATA, 99, std::string(137, '\0')), false, dumped + "\n",
         "Unsuccessful result\n"},
        {"100 failure", raw(QOVA_MSG_DATA, 100, std::string(260, '\0')), false, dumped + "\n",
         "Unsuccessful result\n"},
        {"unknown id", raw(QOVA_MSG_DATA, 7, "xyz"), false, dumped + "\n", "Unsuccessful result\n"},
        {"time-out notice", raw(QOVA_MSG_TIMEOUT, 0, ""), false, "",
         "Unsuccessful result, has gotten timeout msg\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        qova_double::reset();
        qova_double::script().dump_text = peerDump;
        qova_double::script().steps = {Step::deliver(c.message)};
        // Starts at the opposite of the expected verdict, so the check fails unless run completes
        // and the session stores one.
        bool ok = !c.succeeded;
        std::string error;
        const Output o = session(defaults(), &error, &ok);
        EXPECT_EQ(error, "");
        EXPECT_EQ(ok, c.succeeded);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, c.err);
        const bool dumps = c.out == dumped + "\n";
        EXPECT_EQ(rec().count("qova_msg_dump"), dumps ? 1u : 0u);
        if (dumps) {
            EXPECT_EQ(rec().first("qova_pub_getscheme")->args, Names{"ptr"});
            // The dump is written into a 1024-byte buffer, using the publisher's scheme.
            EXPECT_EQ(rec().first("qova_msg_dump")->args, (Names{"ptr", "ptr", "1024"}));
        }
    }
}

TEST_F(ProcessorTest, OtherMessageTypesKeepTheLoopGoingButClearTheVerdict) {
    Processor processor(defaults());
    Message success = reply169(0, "ok");
    // The body is borrowed from `success`, which must outlive `good`; the type 0x999 of `odd`
    // matches neither a data message nor the time-out notice.
    qova_msg_t good{QOVA_MSG_DATA, 169, success.body.data(), success.body.size()};
    qova_msg_t odd{0x999, 0, nullptr, 0};
    testing::internal::CaptureStdout();
    processor.processClientMessage(&good);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(processor.isSucceeded());
    EXPECT_FALSE(processor.isRunning());

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The callback is given null connection and listener pointers; the message and the Processor
    // passed as user data are enough for it here.
    Processor::clientMessageCallback(nullptr, nullptr, &odd, &processor);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(processor.isSucceeded());

    Processor running(defaults());
    running.processClientMessage(&odd);
    EXPECT_TRUE(running.isRunning());
    // The unknown type clears the verdict but leaves the loop running, as the header describes for
    // every message.
    EXPECT_FALSE(running.isSucceeded());
}

TEST_F(ProcessorTest, AFailureWhileHandlingAReplyEndsTheRunUnsuccessfully) {
    // The dump throws inside the callback. The run must end unsuccessfully with its own line, and
    // no exception may reach the caller.
    qova_double::script().dump_throws = true;
    qova_double::script().steps = {Step::deliver(raw(QOVA_MSG_DATA, 100, std::string(260, 0)))};
    bool ok = true;
    std::string error;
    const Output o = session(defaults(), &error, &ok);
    EXPECT_EQ(error, "") << "nothing may unwind through the library";
    EXPECT_FALSE(ok);
    EXPECT_EQ(o.err, "Unsuccessful result, the reply could not be handled\n");
    EXPECT_EQ(rec().live_objects, 0);
}

TEST_F(ProcessorTest, DumpWithoutNulIsCutAtTheBuffer) {
    qova_double::script().dump_without_nul = true;
    qova_double::script().steps = {Step::deliver(raw(QOVA_MSG_DATA, 100, std::string(260, 0)))};
    const Output o = session(defaults());
    // The double's dump fills the buffer with no NUL. The line is cut at the 1024-byte buffer, and
    // the scripted text is not shown here.
    EXPECT_EQ(o.out, std::string(1024, 'x') + "\n");
    EXPECT_EQ(o.err, "Unsuccessful result\n");
}

TEST_F(ProcessorTest, WithAnIniFileTheLinesGoToTheGatewayLog) {
    ParamData p = defaults();
    p.ini = "/some/qova.ini";
    qova_double::script().steps = {Step::deliver(reply169(0, "50% off"))};
    const Output o = session(p);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(rec().info_lines, Names{"Successful results; Result code: 0; message: 50% off"});

    qova_double::reset();
    // With an ini file, the dump goes to the gateway's info log and the verdict to its error log;
    // nothing reaches the console.
    qova_double::script().steps = {Step::deliver(raw(QOVA_MSG_DATA, 99, std::string(137, 0)))};
    const Output o2 = session(p);
    EXPECT_EQ(o2.out + o2.err, "");
    EXPECT_EQ(rec().info_lines, Names{"KOLMA_MSG100 code=7 message=store failed"});
    EXPECT_EQ(rec().error_lines, Names{"Unsuccessful result"});

    // A failure goes to the gateway's error log once (main prints it again).
    qova_double::reset();
    // The failure is written once to the gateway's error log and thrown with the same text; the
    // console stays empty.
    qova_double::script().results["qova_conn_open"] = {QOVA_E_CONNECT};
    std::string error;
    const Output o3 = session(p, &error);
    EXPECT_EQ(o3.out + o3.err, "");
    EXPECT_EQ(rec().error_lines, Names{"Error of qova_conn_open, code: 131079"});
    EXPECT_EQ(error, "Error of qova_conn_open, code: 131079");
}

TEST_F(ProcessorTest, AnEnvironmentThatFailsToOpenLogsToTheConsoleEvenWithAnIni) {
    ParamData p = defaults();
    p.ini = "/some/qova.ini";
    // When the environment itself fails to open, the gateway log cannot be used, so the line goes
    // to standard error even though an ini path was given.
    qova_double::script().results["qova_env_open"] = {QOVA_E_INI};
    std::string error;
    const Output o = session(p, &error);
    EXPECT_EQ(o.err, "Error of qova_env_open, code: 131078\n");
    EXPECT_TRUE(rec().error_lines.empty());
}

}  // namespace
