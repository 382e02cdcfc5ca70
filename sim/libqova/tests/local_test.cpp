// Tests of libqova that need no router: environment, settings, ini, log,
// URLs, schemes, messages, dump, argument checks, and a fake server that
// misbehaves on purpose.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <testsupport/net.h>
#include <testsupport/scoped.h>
#include <testsupport/scratch.h>
#include <testsupport/tls.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "wire.h"

namespace qova::test {
namespace {

using namespace std::chrono_literals;

using testsupport::readFile;
using testsupport::ScopedEnv;
using testsupport::ScratchDir;

// Each settings text is opened and then closed. Unknown keys, a log other than null, ini together
// with log=null, an empty subsystem name and malformed lists are expected to fail with
// QOVA_E_SETTINGS. A file that cannot be read or parsed, or whose value is out of range, gives
// QOVA_E_INI, and a log file that cannot be opened gives QOVA_E_LOG.
TEST(Environment, SettingsTexts) {
    ScratchDir dir;
    // The good file sets only reply_timeout_ms, to a value within range, so it passes applyIni.
    const std::string good = dir.write("good.ini", "[session]\nreply_timeout_ms=100\n");
    struct Case {
        std::string settings;
        qova_result_t rc;
    };
    const std::vector<Case> cases = {
        {"log=null;subsystems=mq,mqpwd,replclient", QOVA_OK},
        {"log=null", QOVA_OK},
        {"", QOVA_OK},
        {"ini=" + good + ";subsystems=mq", QOVA_OK},
        {"log=file", QOVA_E_SETTINGS},
        {"log=null;ini=" + good, QOVA_E_SETTINGS},
        {"colour=blue", QOVA_E_SETTINGS},
        {"log=null;;", QOVA_E_SETTINGS},
        {"lognull", QOVA_E_SETTINGS},
        {"subsystems=mq,,x", QOVA_E_SETTINGS},
        {"log=null;log=null", QOVA_E_SETTINGS},
        {"ini=" + dir.path("missing.ini"), QOVA_E_INI},
        {"ini=", QOVA_E_INI},
        {"ini=" + dir.write("bad.ini", "[session\n"), QOVA_E_INI},
        {"ini=" + dir.write("key.ini", "[session]\ntimeout=5\n"), QOVA_E_INI},
        {"ini=" + dir.write("sect.ini", "[other]\na=1\n"), QOVA_E_INI},
        {"ini=" + dir.write("range.ini", "[session]\nreply_timeout_ms=0\n"), QOVA_E_INI},
        {"ini=" + dir.write("log.ini", "[log]\nfile=" + dir.path("no/such/dir.log") + "\n"),
         QOVA_E_LOG},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(qova_env_open(c.settings.c_str()), c.rc) << c.settings;
        // Closed after every case, because an open left in place would make the next case return
        // QOVA_E_STATE.
        qova_env_close();
    }
}

TEST(Environment, OpenTwiceAndCloseAnyTime) {
    // Closing with no environment open is not an error.
    EXPECT_EQ(qova_env_close(), QOVA_OK);  // never opened
    ASSERT_EQ(qova_env_open("log=null;"), QOVA_OK);
    // openEnvironment refuses while g_environment is already set.
    EXPECT_EQ(qova_env_open("log=null;"), QOVA_E_STATE);
    EXPECT_EQ(qova_env_close(), QOVA_OK);
    EXPECT_EQ(qova_env_close(), QOVA_OK);
    qova_conn_t* conn = nullptr;
    // Without an environment, no connection is made and the out pointer stays null.
    EXPECT_EQ(qova_conn_new("zttcp://127.0.0.1:1;app_name=x;", &conn), QOVA_E_NOT_READY);
    EXPECT_EQ(conn, nullptr);
}

TEST(Environment, BadTimeoutVariableFailsOpen) {
    // QOVA_REPLY_TIMEOUT_MS is parsed as a decimal from 1 to text::kMaxReplyTimeoutMs, so zero,
    // letters, a sign and too large a value are all refused.
    for (const char* bad : {"0", "abc", "-5", "86400001"}) {
        ScopedEnv timeout("QOVA_REPLY_TIMEOUT_MS", bad);
        EXPECT_EQ(qova_env_open("log=null"), QOVA_E_SETTINGS) << bad;
        qova_env_close();
    }
    // An empty value fails the `value && *value` test in openEnvironment, so the default timeout
    // stands.
    ScopedEnv timeout("QOVA_REPLY_TIMEOUT_MS", "");  // empty: as if unset
    EXPECT_EQ(qova_env_open("log=null"), QOVA_OK);
    qova_env_close();
}

// The ini file is opened without blocking and must be a regular file of at
// most 1 MiB, checked on the open file; the line on standard error says why.
TEST(Environment, TheIniFileIsASmallRegularFile) {
    ScratchDir dir;
    const std::string fifo = dir.path("fifo.ini");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string edge = dir.write("edge.ini", "");
    // Grown to exactly kMaxFileSize bytes of NUL, which passes the size check and is read to the
    // end, so the failure comes from the parser.
    ASSERT_EQ(::truncate(edge.c_str(), 1024 * 1024), 0);
    const std::string large = dir.write("large.ini", "");
    // One byte more than kMaxFileSize fails on st_size before anything is read.
    ASSERT_EQ(::truncate(large.c_str(), 1024 * 1024 + 1), 0);
    // /dev/zero, a FIFO with no writer and a folder all open with O_NONBLOCK, then fail S_ISREG on
    // fstat.
    const std::pair<std::string, std::string> cases[] = {
        {"/dev/zero", "not a regular file"},
        {fifo, "not a regular file"},
        {dir.path(), "not a regular file"},
        {large, "larger than 1048576 bytes"},
        {edge, "line 1"},  // read to the end: 1 MiB of NUL bytes is no INI
    };
    for (const auto& [path, why] : cases) {
        // Captured because refuse() prints the reason on standard error, where the code alone does
        // not carry it.
        testing::internal::CaptureStderr();
        EXPECT_EQ(qova_env_open(("ini=" + path).c_str()), QOVA_E_INI) << path;
        const std::string said = testing::internal::GetCapturedStderr();
        qova_env_close();
        EXPECT_NE(said.find(why), std::string::npos) << said;
    }
}

TEST(Log, LinesGoToTheIniLogWithStampAndLevel) {
    ScratchDir dir;
    const std::string log = dir.path("qova.log");
    const std::string ini = dir.write("q.ini", "[log]\nfile = " + log + "\n");
    // With no environment, writeLog returns QOVA_OK and writes nothing.
    EXPECT_EQ(qova_log_info("before open"), QOVA_OK);
    {
        Env env("ini=" + ini + ";subsystems=mq");
        ASSERT_EQ(env.rc, QOVA_OK);
        // The expected file content holds these percent signs verbatim, so the text is not treated
        // as a format.
        EXPECT_EQ(qova_log_info("50% done %s %n"), QOVA_OK);
        EXPECT_EQ(qova_log_error("failed: 100%"), QOVA_OK);
        // A null text is refused rather than logged.
        EXPECT_EQ(qova_log_info(nullptr), QOVA_E_INVALID_ARG);
    }
    // The file is expected to hold only the two lines from inside the block, so this one leaves no
    // trace.
    EXPECT_EQ(qova_log_info("after close"), QOVA_OK);
    const std::string text = readFile(log);
    struct stat info {};
    // openRegularFile creates a new log with mode 0600.
    EXPECT_TRUE(::stat(log.c_str(), &info) == 0 && (info.st_mode & 07777) == 0600);
    // Each line: a time stamp shaped as the mask, then the level and the text.
    const std::string mask = "0000-00-00 00:00:00.000 ";
    // Turns every digit into '0' and compares the result with the mask, so any time stamp matches
    // but a missing or misshapen one does not.
    const auto stamped = [&](const std::string& line) {
        std::string shape = line.substr(0, mask.size());
        for (char& c : shape)
            if (c >= '0' && c <= '9') c = '0';
        return shape == mask ? line.substr(mask.size()) : "unstamped: " + line;
    };
    const std::size_t nl = text.find('\n');
    ASSERT_NE(nl, std::string::npos) << text;
    // "INFO " is padded to five letters, so the text starts in the same column as after "ERROR".
    EXPECT_EQ(stamped(text.substr(0, nl + 1)), "INFO  50% done %s %n\n");
    EXPECT_EQ(stamped(text.substr(nl + 1)), "ERROR failed: 100%\n");
}

TEST(Log, LogNullWritesNothing) {
    Env env("log=null");
    ASSERT_EQ(env.rc, QOVA_OK);
    testing::internal::CaptureStderr();
    // With log=null, log_enabled stays false, so the line goes neither to a file nor to standard
    // error.
    EXPECT_EQ(qova_log_error("hidden"), QOVA_OK);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The log file is opened without following a symbolic link and without
// blocking, and must be a regular file.
TEST(Log, TheLogIsARegularFileNeverReachedThroughALink) {
    ScratchDir dir;
    const std::string target = dir.write("profile", "mine\n"), fifo = dir.path("fifo.log");
    // A link to an existing file: O_NOFOLLOW makes open fail with ELOOP, which is reported as not
    // followed.
    ASSERT_EQ(::symlink(target.c_str(), dir.path("link.log").c_str()), 0);
    // A dangling link: followed with O_CREAT it would create "absent", which the last check shows
    // did not happen.
    ASSERT_EQ(::symlink(dir.path("absent").c_str(), dir.path("dangling.log").c_str()), 0);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::pair<std::string, std::string> refused[] = {
        {dir.path("link.log"), "a symbolic link, not followed"},
        {dir.path("dangling.log"), "a symbolic link, not followed"},
        {fifo, "not a regular file"},  // no reader, and no wait for one
        {"/dev/null", "not a regular file"},
    };
    for (const auto& [log, why] : refused) {
        testing::internal::CaptureStderr();
        // The same q.ini is rewritten in each round, so each open sees only that round's log path.
        EXPECT_EQ(qova_env_open(("ini=" + dir.write("q.ini", "[log]\nfile=" + log + "\n")).c_str()),
                  QOVA_E_LOG);
        qova_env_close();
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "qova: qova_env_open: cannot open log file '" + log + "': " + why + "\n");
    }
    // The link target was neither written nor truncated.
    EXPECT_EQ(readFile(target), "mine\n");
    EXPECT_NE(::access(dir.path("absent").c_str(), F_OK), 0);
}

// A log file that fails while written (here at the file size limit, as on a
// full disk) is reported once on standard error, which then receives the
// lines instead.
TEST(Log, ALogFileThatFailsIsReportedOnceAndTheLinesGoToStandardError) {
    ScratchDir dir;
    const std::string log = dir.write("full.log", "");
    constexpr rlim_t kLimit = 1 << 20;
    // Pre-grown to exactly the limit set below, so any append goes past RLIMIT_FSIZE and write()
    // fails with EFBIG.
    ASSERT_EQ(::truncate(log.c_str(), kLimit), 0);
    Env env("ini=" + dir.write("q.ini", "[log]\nfile = " + log + "\n"));
    ASSERT_EQ(env.rc, QOVA_OK);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const rlimit full{kLimit, saved.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
    // SIGXFSZ would otherwise end the process; ignored, the write returns EFBIG instead.
    const auto xfsz = std::signal(SIGXFSZ, SIG_IGN);
    testing::internal::CaptureStderr();
    // The first failure resets log_file, prints the one notice, then this line on standard error,
    // and returns QOVA_E_LOG.
    EXPECT_EQ(qova_log_info("first"), QOVA_E_LOG);
    // log_file is now invalid, so writeLog writes straight to standard error and succeeds.
    EXPECT_EQ(qova_log_error("second"), QOVA_OK);
    const std::string said = testing::internal::GetCapturedStderr();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, xfsz);
    // Ten characters of date and twelve of time with milliseconds, as made by logPrefix.
    const std::regex want("[-0-9]{10} [:.0-9]{12} ERROR qova: cannot write the log file '" + log +
                          "': File too large; log lines go to standard error from now on\n"
                          "[-0-9]{10} [:.0-9]{12} INFO  first\n"
                          "[-0-9]{10} [:.0-9]{12} ERROR second\n");
    EXPECT_TRUE(std::regex_match(said, want)) << said;
}

TEST(Urls, ConnectionUrls) {
    Env env;
    struct Case {
        std::string url;
        qova_result_t rc;
    };
    const std::vector<Case> cases = {
        {"zttcp://127.0.0.1:4001;app_name=pwd_changer;", QOVA_OK},
        {"zttcp://;app_name=pwd_changer;", QOVA_OK},  // empty address: fails at open
        {"zttcp://h:1;app_name=;", QOVA_OK},          // empty name: fails at open
        {"zttcp://h:1;app_name=a;local_pass=p", QOVA_OK},
        {"zttcp://h:x;app_name=a;", QOVA_OK},  // bad port: fails at open
        {"tcp://h:1;app_name=a;", QOVA_E_URL},
        {"zttcp://h:1;", QOVA_E_URL},  // no app_name
        {"zttcp://h:1;app_name=a;colour=red", QOVA_E_URL},
        {"zttcp://h:1;app_name", QOVA_E_URL},
        {"zttcp://h:1;app_name=a;;", QOVA_E_URL},
        {"zttcp://h:1;app_name=a;app_name=b", QOVA_E_URL},
        // a Hello frame carries at most 65510 bytes of name and local password
        {"zttcp://h:1;app_name=" + std::string(65510, 'a') + ";", QOVA_OK},
        {"zttcp://h:1;app_name=" + std::string(65511, 'a') + ";", QOVA_E_URL},
        {"zttcp://h:1;app_name=" + std::string(70000, 'a') + ";", QOVA_E_URL},
        {"zttcp://h:1;app_name=a;local_pass=" + std::string(65510, 'p'), QOVA_E_URL},
        {"h:1;app_name=a", QOVA_E_URL},
        {"", QOVA_E_URL},
    };
    for (const Case& c : cases) {
        qova_conn_t* conn = nullptr;
        EXPECT_EQ(qova_conn_new(c.url.c_str(), &conn), c.rc) << c.url;
        // The out pointer is set only on success.
        EXPECT_EQ(conn != nullptr, c.rc == QOVA_OK) << c.url;
        qova_conn_destroy(conn);
    }
}

TEST(Urls, PublisherAndListenerUrls) {
    Env env;
    Session s("127.0.0.1:1");
    ASSERT_EQ(s.created, QOVA_OK);
    // The publisher URLs below take this scheme text, except those built to test a missing or
    // corrupt scheme.
    const std::string scheme = std::string("scheme=") + pwdscheme::kSchemeText;
    struct Case {
        std::string url;
        qova_result_t rc;
    };
    const std::vector<Case> pubs = {
        {"ztmqpwd://SRV;name=p;category=C;" + scheme, QOVA_OK},
        {"ztmqpwd://SRV;name=p;" + scheme, QOVA_OK},
        {"ztmqpwd://;name=p;" + scheme, QOVA_E_URL},       // no service
        {"ztmqpwd://S;" + scheme, QOVA_E_URL},             // no name
        {"ztmqpwd://S;name=;" + scheme, QOVA_E_URL},       // empty name
        {"ztmqpwd://S;name=p", QOVA_E_URL},                // no scheme
        {"ztmqpwd://S;name=p;x=1;" + scheme, QOVA_E_URL},  // unknown parameter
        {"zttcp://S;name=p;" + scheme, QOVA_E_URL},        // wrong kind
        // Corrupt schemes.
        {"ztmqpwd://S;name=p;scheme=eNqFkl1", QOVA_E_SCHEME},                    // no prefix
        {"ztmqpwd://S;name=p;scheme=|STRING|X*NqF", QOVA_E_SCHEME},              // bad Base64
        {"ztmqpwd://S;name=p;scheme=|STRING|XQUJDRA==", QOVA_E_SCHEME},          // not zlib
        {"ztmqpwd://S;name=p;scheme=|STRING|XeNqzsbfjAgADGADe", QOVA_E_SCHEME},  // short
    };
    for (const Case& c : pubs) {
        qova_publisher_t* pub = nullptr;
        // Cut to 60 characters, because the scheme text would swamp the failure message.
        EXPECT_EQ(qova_pub_new(s.conn, c.url.c_str(), &pub), c.rc) << c.url.substr(0, 60);
        EXPECT_EQ(pub != nullptr, c.rc == QOVA_OK);
        qova_pub_destroy(pub);
    }
    const std::vector<Case> lsns = {
        {"ztmqpwdreply://;ref=r;format=ztbinfmt", QOVA_OK},
        {"ztmqpwdreply://;ref=r", QOVA_OK},
        {"ztmqpwdreply://;ref=r;format=json", QOVA_E_URL},
        {"ztmqpwdreply://;format=ztbinfmt", QOVA_E_URL},
        {"ztmqpwdreply://;ref=;", QOVA_E_URL},
        {"ztmqpwdreply://host;ref=r", QOVA_E_URL},
        {"ztmqpwd://;ref=r", QOVA_E_URL},
    };
    for (const Case& c : lsns) {
        qova_listener_t* lsn = nullptr;
        // A lambda without captures converts to the callback function pointer; it is not run in
        // this test.
        EXPECT_EQ(qova_lsn_new(
                      s.conn, c.url.c_str(),
                      [](qova_conn_t*, qova_listener_t*, qova_msg_t*, void*) -> qova_result_t {
                          return 0;
                      },
                      nullptr, &lsn),
                  c.rc)
            << c.url;
        qova_lsn_destroy(lsn);
    }
}

TEST(Urls, CorruptSchemeDocuments) {
    Env env;
    Session s("127.0.0.1:1");
    // The first document is never closed, and the second names a field type 'x9'; both are refused
    // when the publisher is made.
    for (const std::string xml : {"<scheme><table name='A' msgid='1'>",
                                  "<scheme><table name='A' msgid='1'>"
                                  "<field name='f' type='x9'/></table></scheme>"}) {
        const std::string url = "ztmqpwd://S;name=p;scheme=" + schemeTextOf(xml);
        qova_publisher_t* pub = nullptr;
        EXPECT_EQ(qova_pub_new(s.conn, url.c_str(), &pub), QOVA_E_SCHEME) << xml;
        EXPECT_EQ(pub, nullptr);
    }
}

TEST(Messages, NewFreeAndPostChecks) {
    Env env;
    Session s("127.0.0.1:1");
    ASSERT_EQ(s.created, QOVA_OK);
    qova_msg_t* msg = nullptr;
    std::uint32_t id = 421;
    // Looked up by msg_id 421 in the scheme; the body comes back zero-filled at the 132 bytes that
    // message takes.
    ASSERT_EQ(qova_pub_msgnew(s.pub, QOVA_KEY_ID, &id, &msg), QOVA_OK);
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(msg->type, QOVA_MSG_DATA);
    EXPECT_EQ(msg->msg_id, 421u);
    ASSERT_EQ(msg->body_size, 132u);
    const std::string zero(132, '\0');
    EXPECT_EQ(std::string(static_cast<char*>(msg->body), 132), zero);
    // The connection was never opened in this test, so posting is refused before anything is sent.
    EXPECT_EQ(qova_pub_post(s.pub, msg, QOVA_POST_REPLY), QOVA_E_NOT_READY);  // not open

    id = 422;
    qova_msg_t* other = nullptr;
    // 422 is not in the scheme, and `other` stays null.
    EXPECT_EQ(qova_pub_msgnew(s.pub, QOVA_KEY_ID, &id, &other), QOVA_E_UNKNOWN_MSG);
    // 2 is not an accepted key kind, and a null key is refused in the same way on the next line.
    EXPECT_EQ(qova_pub_msgnew(s.pub, 2, &id, &other), QOVA_E_INVALID_ARG);
    EXPECT_EQ(qova_pub_msgnew(s.pub, QOVA_KEY_ID, nullptr, &other), QOVA_E_INVALID_ARG);
    EXPECT_EQ(other, nullptr);

    // A message the publisher did not hand out is refused by qova_pub_msgfree.
    qova_msg_t foreign{QOVA_MSG_DATA, 421, nullptr, 0};
    EXPECT_EQ(qova_pub_msgfree(s.pub, &foreign), QOVA_E_INVALID_ARG);
    EXPECT_EQ(qova_pub_msgfree(s.pub, msg), QOVA_OK);
    // A freed message can no longer be freed through the publisher, so a double free gives an
    // error rather than a crash.
    EXPECT_EQ(qova_pub_msgfree(s.pub, msg), QOVA_E_INVALID_ARG);  // already freed
    EXPECT_EQ(qova_pub_msgfree(s.pub, nullptr), QOVA_OK);
    // A message left unfreed is released with its publisher (ASan checks).
    id = 421;
    // Deliberately left unfreed.
    ASSERT_EQ(qova_pub_msgnew(s.pub, QOVA_KEY_ID, &id, &msg), QOVA_OK);
}

TEST(Dump, BufferRules) {
    Env env;
    Session s("127.0.0.1:1");
    qova_scheme_t* scheme = nullptr;
    ASSERT_EQ(qova_pub_getscheme(s.pub, &scheme), QOVA_OK);
    std::string body(260, '\0');
    const std::int32_t code = 7;
    // The code sits at offset 0 as a host-order int32, and the message text starts at offset 4.
    std::memcpy(&body[0], &code, 4);
    std::memcpy(&body[4], "store failed", 12);
    qova_msg_t msg{QOVA_MSG_DATA, 100, &body[0], body.size()};
    const std::string full = "KOLMA_MSG100 code=7 message=store failed";

    char buf[64];
    std::size_t size = sizeof buf;
    // On input `size` is the buffer's capacity; on output it is the text's length without the NUL,
    // here 40.
    EXPECT_EQ(qova_msg_dump(&msg, scheme, buf, &size), QOVA_OK);
    EXPECT_EQ(std::string(buf), full);
    EXPECT_EQ(size, full.size());

    std::memset(buf, '#', sizeof buf);
    // Room for 10 bytes: 9 characters and a NUL are written, QOVA_E_BUFFER is returned, and
    // buf[10] keeps its '#'.
    size = 10;
    EXPECT_EQ(qova_msg_dump(&msg, scheme, buf, &size), QOVA_E_BUFFER);
    EXPECT_EQ(std::string(buf), full.substr(0, 9));
    EXPECT_EQ(size, 9u);
    EXPECT_EQ(buf[10], '#');

    size = 0;
    // A zero capacity is still QOVA_E_BUFFER.
    EXPECT_EQ(qova_msg_dump(&msg, scheme, buf, &size), QOVA_E_BUFFER);
    EXPECT_EQ(qova_msg_dump(&msg, scheme, buf, nullptr), QOVA_E_INVALID_ARG);

    struct Case {
        qova_msg_t msg;
        const qova_scheme_t* scheme;
        qova_result_t rc;
        std::string text;
    };
    std::string request(132, '\0');
    std::memcpy(&request[0], "old-secret", 10);
    std::memcpy(&request[66], "new-secret", 10);
    // Each case checks the return code and the text left in buf, which is written even on failure,
    // for example "msg_id=5".
    const std::vector<Case> cases = {
        {{QOVA_MSG_DATA, 421, &request[0], 132}, scheme, QOVA_OK, "ChangePassword"},
        {{QOVA_MSG_TIMEOUT, 0, nullptr, 0}, scheme, QOVA_OK, "QOVA_MSG_TIMEOUT"},
        {{QOVA_MSG_DATA, 5, &body[0], 260}, scheme, QOVA_E_UNKNOWN_MSG, "msg_id=5"},
        {{QOVA_MSG_DATA, 100, &body[0], 260}, nullptr, QOVA_E_INVALID_ARG, "msg_id=100"},
        {{QOVA_MSG_DATA, 100, &body[0], 3},
         scheme,
         QOVA_E_INVALID_ARG,
         "KOLMA_MSG100 (body of 3 bytes, too short)"},
        {{77, 0, nullptr, 0}, scheme, QOVA_E_INVALID_ARG, ""},
    };
    for (const Case& c : cases) {
        size = sizeof buf;
        EXPECT_EQ(qova_msg_dump(&c.msg, c.scheme, buf, &size), c.rc) << c.text;
        EXPECT_EQ(std::string(buf), c.text);
    }
    size = sizeof buf;
    EXPECT_EQ(qova_msg_dump(nullptr, scheme, buf, &size), QOVA_E_INVALID_ARG);
    // Even a null message leaves buf as an empty string.
    EXPECT_STREQ(buf, "");
}

TEST(Handles, NullSafeAndIdempotent) {
    // Destroy and close on null are accepted; queries and opens on null return QOVA_E_INVALID_ARG.
    EXPECT_EQ(qova_conn_destroy(nullptr), QOVA_OK);
    EXPECT_EQ(qova_conn_close(nullptr), QOVA_OK);
    EXPECT_EQ(qova_pub_destroy(nullptr), QOVA_OK);
    EXPECT_EQ(qova_pub_close(nullptr), QOVA_OK);
    EXPECT_EQ(qova_lsn_destroy(nullptr), QOVA_OK);
    EXPECT_EQ(qova_lsn_close(nullptr), QOVA_OK);
    std::uint32_t state = 0;
    EXPECT_EQ(qova_conn_getstate(nullptr, &state), QOVA_E_INVALID_ARG);
    EXPECT_EQ(qova_conn_open(nullptr, nullptr), QOVA_E_INVALID_ARG);
    EXPECT_EQ(qova_conn_process(nullptr, 1, nullptr), QOVA_E_INVALID_ARG);
    EXPECT_EQ(qova_conn_new(nullptr, nullptr), QOVA_E_INVALID_ARG);

    Env env;
    Session s("127.0.0.1:1");
    EXPECT_EQ(qova_conn_close(s.conn), QOVA_OK);
    // Closing twice is accepted.
    EXPECT_EQ(qova_conn_close(s.conn), QOVA_OK);
    EXPECT_EQ(qova_lsn_close(s.lsn), QOVA_OK);
    EXPECT_EQ(qova_pub_close(s.pub), QOVA_OK);
    EXPECT_EQ(qova_conn_process(s.conn, 1, nullptr), QOVA_E_STATE);
    int reserved = 0;
    // With a non-null reserved argument, QOVA_E_INVALID_ARG comes back even on this closed
    // connection.
    EXPECT_EQ(qova_conn_process(s.conn, 1, &reserved), QOVA_E_INVALID_ARG);
    EXPECT_EQ(qova_conn_open(s.conn, "colour=red"), QOVA_E_SETTINGS);
    EXPECT_EQ(qova_lsn_open(s.lsn, "x"), QOVA_E_SETTINGS);
    // Valid settings on a closed connection give QOVA_E_NOT_READY.
    EXPECT_EQ(qova_lsn_open(s.lsn, nullptr), QOVA_E_NOT_READY);

    // The connection goes first; its publisher and listener stay safe to use.
    qova_conn_destroy(s.conn);
    // The handle now points to freed memory; it is cleared so nothing later in the test uses it.
    s.conn = nullptr;
    // Destroying the connection detached the publisher and the listener, leaving their conn null,
    // so their calls fail with QOVA_E_STATE.
    EXPECT_EQ(qova_pub_open(s.pub, nullptr), QOVA_E_STATE);
    EXPECT_EQ(qova_lsn_open(s.lsn, nullptr), QOVA_E_STATE);
    EXPECT_EQ(s.postChange("a", "b"), QOVA_E_STATE);
}

// A server that answers the library's Hello with scripted bytes, on a
// thread of the test, and then keeps the socket open until stopped.  It
// speaks TLS with `tls` (the test identity unless told otherwise), or, with
// null, in clear; it listens on `host` of the loopback network.
class FakeServer {
  public:
    explicit FakeServer(std::string script, SSL_CTX* tls = defaultContext(),
                        const char* host = "127.0.0.1")
        : script_(std::move(script)), tls_(tls), host_(host) {
        // Listens on `host`; the port it got is written to port_, which address() reports.
        listen_ = testsupport::listenLoopback(port_, host);
        thread_ = std::thread([this] { serve(); });
    }
    // stop_ ends serve()'s wait loop, and shutdown() wakes an accept() that no client reached, so
    // join() returns.
    ~FakeServer() {
        stop_ = true;
        ::shutdown(listen_, SHUT_RDWR);
        thread_.join();
        ::close(listen_);
    }
    std::string address() const { return host_ + ":" + std::to_string(port_); }
    // What the client sent: the plain bytes inside TLS, or all bytes in clear.
    std::string received() {
        // Waits up to 1000 × 5 ms = 5 s for serve() to finish reading.
        for (int i = 0; i < 1000 && !heard_; ++i) std::this_thread::sleep_for(5ms);
        return heard_ ? received_ : "(nothing heard)";
    }
    // The server name the client sent; call after received().
    const std::string& serverName() const { return server_name_; }
    static SSL_CTX* defaultContext() {
        static const testsupport::TlsContext ctx = testsupport::serverContext();
        return ctx.get();
    }

  private:
    void serve() {
        const int fd = ::accept(listen_, nullptr, nullptr);
        if (fd < 0) return;
        // Made even in clear mode, where it is only used through sendRaw and never does a
        // handshake.
        testsupport::TlsChannel channel(fd, tls_ ? tls_ : defaultContext(),
                                        testsupport::TlsChannel::Role::Server);
        std::string why;
        if (!tls_) {
            char buf[4096];
            // One recv() is taken as the whole Hello.
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);  // the Hello, whatever it holds
            if (n > 0) received_.assign(buf, static_cast<std::size_t>(n));
        } else if (channel.handshake(why)) {
            server_name_ = channel.serverName();
            channel.receive(received_, 2s);
        }
        // Set after received_ is written; received() reads received_ only once it sees this, so
        // the data is complete.
        heard_ = true;
        // Sent only after the client said something, so a failed handshake gets no reply; an empty
        // script means silence.
        if (!received_.empty() && !script_.empty()) {
            tls_ ? channel.send(script_) : channel.sendRaw(script_);
        }
        while (!stop_) std::this_thread::sleep_for(5ms);
    }
    std::string script_;
    SSL_CTX* tls_;
    std::string host_;
    std::string received_;
    std::string server_name_;
    int listen_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> heard_{false};
    std::thread thread_;
};

// A Welcome that accepts the session, which the scripts put before the frames under test.
std::string welcome() { return wire::encode(wire::Welcome{wire::WelcomeStatus::Accepted, ""}); }

// A four-byte big-endian length, then version and type bytes, then the payload. The length is
// taken as given, so tests can lie: rawFrame(2, 9, 2, "") gives 00 00 00 02 09 02.
std::string rawFrame(std::uint32_t length, std::uint8_t version, std::uint8_t type,
                     const std::string& payload) {
    std::string f;
    for (int i = 3; i >= 0; --i) f += static_cast<char>(length >> (8 * i));
    f += static_cast<char>(version);
    f += static_cast<char>(type);
    return f + payload;
}

TEST(FakeServer, GarbageInsteadOfWelcomeFailsOpen) {
    ScratchDir dir;
    // The ini sets connect_timeout_ms to 500, which bounds the wait for a Welcome that never
    // comes.
    Env env("ini=" + dir.write("q.ini", "[session]\nconnect_timeout_ms=500\n"));
    ASSERT_EQ(env.rc, QOVA_OK);
    const std::vector<std::string> scripts = {
        "HTTP/1.1 200 OK\r\n\r\n",
        rawFrame(2, 9, 2, ""),                        // bad version
        rawFrame(0xFFFFFF, 1, 2, ""),                 // huge length
        wire::encode(wire::Reply{1, "r", 169, "x"}),  // not a Welcome
        rawFrame(3, 1, 2, "\x07"),                    // short Welcome
        "",                                           // silence
    };
    // Each inside TLS: the router is trusted, its words are not.
    for (const std::string& script : scripts) {
        FakeServer server(script);
        Session s(server.address());
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(qova_conn_open(s.conn, nullptr), QOVA_E_CONNECT) << script.size();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);  // the ini's 500 ms bound
        // A failed open leaves the connection CLOSED, not in ERROR.
        EXPECT_EQ(s.connState(), QOVA_STATE_CLOSED);
    }
}

TEST(FakeServer, MalformedFramesAfterWelcomeSetError) {
    Env env;
    // A reply of type 169 must carry 260 bytes, so 10 bytes is malformed.
    std::string shortReply(10, 'x');  // a 169 must be 260 bytes
    std::string unterminated(4, '\0');
    unterminated += std::string(256, 'm');  // Message without its NUL
    const std::vector<std::string> scripts = {
        rawFrame(2, 2, 6, ""),                          // bad version
        rawFrame(2, 1, 42, ""),                         // unknown type
        rawFrame(1, 1, 6, ""),                          // length below the header
        rawFrame(6, 1, 6, std::string("\0\0\0\1", 4)),  // reply cut short
        wire::encode(wire::Welcome{wire::WelcomeStatus::Accepted, "again"}),
        wire::encode(wire::Reply{1, "pwd_changer", 169, shortReply}),
        wire::encode(wire::Reply{1, "pwd_changer", 169, unterminated}),
        wire::encode(
            wire::Reply{1, "another_ref", 169, std::string(260, '\0')}),  // not its request's ref
        std::string(300, '\xFF'),
    };
    for (const std::string& script : scripts) {
        FakeServer server(welcome() + script);
        Session s(server.address());
        ASSERT_EQ(s.openAll(), QOVA_OK);
        ASSERT_EQ(s.postChange("a", "b"), QOVA_OK);
        const auto end = std::chrono::steady_clock::now() + 3s;
        // Runs process() until the connection leaves ACTIVE, or for at most 3 s.
        while (s.connState() == QOVA_STATE_ACTIVE && std::chrono::steady_clock::now() < end)
            qova_conn_process(s.conn, 10, nullptr);
        EXPECT_EQ(s.connState(), QOVA_STATE_ERROR) << script.size();
        // Nothing reached the listener before the connection failed.
        EXPECT_TRUE(s.received.empty());
    }
}

// Random bytes after the Welcome, some behind a plausible frame header: the
// library either waits for the rest (ACTIVE) or gives up the connection
// (ERROR); it never delivers anything and never crashes.
TEST(FakeServer, RandomBytesNeverCrash) {
    Env env;
    // A fixed seed makes every run use the same bytes.
    std::mt19937 random(20261208);
    for (int round = 0; round < 30; ++round) {
        std::string script(1 + random() % 400, '\0');
        for (char& c : script) c = static_cast<char>(random());
        // Even rounds wrap the bytes in a header whose length matches and whose type is 1 to 6, so
        // the parser reads into the random payload.
        if (round % 2 == 0)
            script = rawFrame(static_cast<std::uint32_t>(script.size() + 2), 1,
                              static_cast<std::uint8_t>(1 + random() % 6), script);
        FakeServer server(welcome() + script);
        Session s(server.address());
        ASSERT_EQ(s.openAll(), QOVA_OK) << round;
        ASSERT_EQ(s.postChange("a", "b"), QOVA_OK);
        s.turnFor(30ms);
        const std::uint32_t state = s.connState();
        EXPECT_TRUE(state == QOVA_STATE_ACTIVE || state == QOVA_STATE_ERROR) << round;
        EXPECT_TRUE(s.received.empty()) << round;
    }
}

TEST(FakeServer, ReplyWithUnknownRequestIdIsDropped) {
    Env env;
    std::string body(260, '\0');
    // No request was posted, so no pending entry has id 77; the reply is dropped and the
    // connection stays open.
    FakeServer server(welcome() + wire::encode(wire::Reply{77, "pwd_changer", 169, body}));
    Session s(server.address());
    ASSERT_EQ(s.openAll(), QOVA_OK);
    s.turnFor(300ms);
    EXPECT_TRUE(s.received.empty());
    EXPECT_EQ(s.connState(), QOVA_STATE_ACTIVE);
}

// The library accepts only a router that shows a trusted certificate
// naming the host it was given, over TLS 1.3; otherwise the open fails with
// QOVA_E_TRUST, the reason in the log, and nothing of the session (the
// Hello with the application name) reaches the peer.
TEST(FakeServer, RefusesARouterItCannotTrust) {
    ScratchDir dir;
    const std::string log = dir.path("qova.log");
    // A log file, so that the trust failure's reason can be read there.
    Env env("ini=" + dir.write("q.ini", "[log]\nfile=" + log + "\n"));
    ASSERT_EQ(env.rc, QOVA_OK);
    const testsupport::TlsIdentity other = testsupport::makeTlsIdentity(dir.path());
    // The server offers only TLS 1.2, which the client refuses.
    const testsupport::TlsContext tls12 = testsupport::serverContext(TLS1_2_VERSION);
    const testsupport::TlsContext stranger =
        testsupport::serverContext(TLS1_3_VERSION, other.cert, other.key);
    struct Case {
        const char* name;
        SSL_CTX* tls;
        const char* host;
        std::string reason;
    };
    const Case cases[] = {
        {"cleartext", nullptr, "127.0.0.1", "the router does not speak TLS"},
        {"TLS 1.2", tls12.get(), "127.0.0.1", "the router does not speak TLS 1.3"},
        {"untrusted", stranger.get(), "127.0.0.1", "certificate not trusted"},
        {"another host", FakeServer::defaultContext(), "127.0.0.2",
         "certificate does not name 127.0.0.2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer server(welcome(), c.tls, c.host);
        Session s(server.address());
        EXPECT_EQ(qova_conn_open(s.conn, nullptr), QOVA_E_TRUST);
        EXPECT_EQ(s.connState(), QOVA_STATE_CLOSED);
        EXPECT_NE(readFile(log).find(c.reason), std::string::npos) << readFile(log);
        // The Hello carries the application name, so its absence shows that nothing of the session
        // was sent.
        EXPECT_EQ(server.received().find("pwd_changer"), std::string::npos);
    }
    // The same router, trusted, is welcomed, whether named by its address
    // (no server name is sent) or by a name it carries (sent).
    for (const char* host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        FakeServer trusted(welcome());
        const std::string address = trusted.address();
        // Swaps the host and keeps ":port" from the server's address.
        Session s(host + address.substr(address.rfind(':')));
        EXPECT_EQ(qova_conn_open(s.conn, nullptr), QOVA_OK);
        trusted.received();
        // A server name is sent for "localhost" but not for a numeric address.
        EXPECT_EQ(trusted.serverName(), host == std::string("localhost") ? "localhost" : "");
    }
}

// The trust source that is set is the only one: a named file that cannot
// be read fails, and the reason reaches standard error when there is no log.
TEST(FakeServer, AnUnreadableTrustFileIsATrustFailure) {
    testsupport::tlsIdentity();
    // With no ini-file ca_file, loadTrust takes this variable. The file it names cannot be read,
    // and the trusted folder is not tried in its place.
    const ScopedEnv ca("QOVA_TLS_CA_FILE", "/nonexistent/router.crt");
    Env env;
    FakeServer server(welcome());
    Session s(server.address());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(qova_conn_open(s.conn, nullptr), QOVA_E_TRUST);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("/nonexistent/router.crt"), std::string::npos) << err;
    // Exactly one line: the failure is reported once.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

}  // namespace
}  // namespace qova::test
