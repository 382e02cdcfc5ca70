/*
 * Tests the account password rules: how a change request is judged, that the docs list every reply
 * code, and how a password line is read and checked. A table of cases runs changePassword against
 * a MemoryAccountStore built with the case's account password. For each case it checks the reply
 * code, the reply text and which password verifies afterwards. The docs test reads two source-tree
 * files and looks for each entry of kChangeOutcomes in each. The last tests feed readPasswordLine
 * from a pipe and from a pseudo-terminal, and call checkAccountPassword on lengths around its
 * limits.
 */
#include "password_service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <password_scheme.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <testsupport/scratch.h>
#include <testsupport/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "account_password.h"
#include "raw_client.h"
#include "router_test_support.h"

namespace qova::router {
namespace {

using testing::fromApp;

using testing::changeBody;

TEST(PasswordService, ChecksInOrderAndChangesOnlyWhenAllPass) {
    const std::string p65(65, 'a');
    const std::string p66(66, 'b');
    const std::string wrongOld = "Wrong old password";
    const std::string changed = "Password changed";
    struct Case {
        std::string account, oldPassword, newPassword;
        std::int32_t code;
        std::string text;   // of reply 169
        std::string after;  // the account's password afterwards
    };
    // The rows also fix the order of the checks: a wrong old password is reported even when the
    // new one is empty or too long, then come empty, too long and same as old, and only a case
    // passing all of them is changed.
    const Case cases[] = {
        {"cur", "bad", "", kWrongOldPassword, wrongOld, "cur"},  // the old password comes first
        {"cur", "bad", p66, kWrongOldPassword, wrongOld, "cur"},
        {"cur", "cur", "", kNewPasswordEmpty, "New password is empty", "cur"},
        {"cur", "cur", p66, kNewPasswordTooLong, "New password is too long", "cur"},
        {"cur", "cur", "cur", kNewPasswordSameAsOld, "New password must differ from the old one",
         "cur"},
        {"cur", "cur", p65, kChanged, changed, p65},  // 65 bytes is the longest allowed
        {p65, p65, "n", kChanged, changed, "n"},
        {p65, p66, "n", kWrongOldPassword, wrongOld, p65},  // a field with no NUL is 66 bytes
        {"cur", "CUR", "n", kWrongOldPassword, wrongOld, "cur"},
        {"cur", "cu", "n", kWrongOldPassword, wrongOld, "cur"},
    };
    for (const Case& c : cases) {
        // Only the first 8 bytes of each password go into the trace, so the 65- and 66-byte cases
        // stay readable in a failure message.
        SCOPED_TRACE(c.oldPassword.substr(0, 8) + " -> " + c.newPassword.substr(0, 8));
        MemoryAccountStore store(c.account);
        const ChangeOutcome outcome =
            changePassword(store, changeBody(c.oldPassword, c.newPassword), fromApp("app"));
        EXPECT_EQ(outcome.code, c.code);
        EXPECT_EQ(outcome.message, c.text);
        EXPECT_TRUE(store.verify(c.after));
        // After a change the old password no longer works.
        if (c.after != c.account) {
            // Only when the password changed, since otherwise `c.after` is the account's password
            // itself and still verifies.
            EXPECT_FALSE(store.verify(c.account));
        }
    }
}

// People learn the codes from docs/router.md and qova-router(8): both list
// each code with its text.
TEST(PasswordService, DocsListEveryCodeWithItsText) {
    // Both paths start at PWD_SOURCE_DIR, so the test reads the files in the source tree.
    const std::string doc = testsupport::readFile(PWD_SOURCE_DIR "/docs/router.md");
    const std::string man = testsupport::readFile(PWD_SOURCE_DIR "/packaging/man/qova-router.8.in");
    for (const ChangeOutcome& o : kChangeOutcomes) {
        const std::string code = std::to_string(o.code), text = '"' + std::string(o.message) + '"';
        // The doc must hold a table row, at the start of a line, with the code and then the
        // message in backticks.
        EXPECT_NE(doc.find("\n| " + code + " | `" + o.message + "` |"), std::string::npos) << code;
        // In the man page the code ends a line, and the next line starts with .B or .BR followed
        // by the quoted message.
        const bool inMan = man.find(code + "\n.B " + text) != std::string::npos ||
                           man.find(code + "\n.BR " + text) != std::string::npos;
        EXPECT_TRUE(inMan) << code;
    }
}

TEST(AccountPassword, ReadsOneLineFromAPipeAndNoMore) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string input = "first\r\nsecond\n";
    // Both lines are written and the write end is closed before any read. The third read then
    // meets end of input rather than blocking.
    ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    // The "\r" before "\n" is not part of the returned line.
    EXPECT_EQ(readPasswordLine(fds[0]), "first");
    EXPECT_EQ(readPasswordLine(fds[0]), "second");               // the first read left it unread
    EXPECT_THROW(readPasswordLine(fds[0]), std::runtime_error);  // end of input
    ::close(fds[0]);
}

// A failing tcgetattr also counts as echo off, so this is true only for a terminal that echoes.
bool echoOn(int fd) {
    termios t{};
    return ::tcgetattr(fd, &t) == 0 && (t.c_lflag & ECHO) != 0;
}

TEST(AccountPassword, SwitchesEchoOffOnATerminalAndBackOn) {
    // The slave side plays the user's terminal that readPasswordLine reads from. The master side
    // plays the person typing and sees anything echoed.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    ASSERT_TRUE(echoOn(slave));

    std::string got;
    std::string failure;
    // readPasswordLine blocks until a line arrives, so it runs on its own thread. Its exception is
    // caught into `failure`, because one escaping a std::thread would end the process.
    std::thread reader([&] {
        try {
            got = readPasswordLine(slave);
        } catch (const std::exception& e) {
            failure = e.what();
        }
    });
    // Type the line only once echo is off, as a person would after the prompt.
    EXPECT_TRUE(testsupport::eventually([&] { return !echoOn(slave); }, std::chrono::seconds(5)));
    const bool typed = ::write(master, "typed-secret\n", 13) == 13;
    // The order matters on failure. Closing the master first ends the blocked read so join
    // returns, and the slave is closed only after the thread no longer uses it.
    if (!typed) ::close(master);  // hangs the terminal up, which ends the read
    reader.join();
    if (!typed) ::close(slave);
    ASSERT_TRUE(typed);
    EXPECT_EQ(failure, "");
    EXPECT_EQ(got, "typed-secret");
    EXPECT_TRUE(echoOn(slave));

    // Nothing was echoed back to the terminal.
    std::string echoed;
    // Drains what the master received. Each poll waits up to 50 ms, and the loop ends once nothing
    // more arrives or a read fails.
    pollfd p{master, POLLIN, 0};
    while (::poll(&p, 1, 50) > 0) {
        char buf[64];
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;
        echoed.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(echoed.find("typed-secret"), std::string::npos) << echoed;
    ::close(slave);
    ::close(master);
}

TEST(AccountPassword, AcceptsOneTo65BytesWithoutNul) {
    EXPECT_THROW(checkAccountPassword(""), std::runtime_error);
    EXPECT_NO_THROW(checkAccountPassword("x"));
    EXPECT_NO_THROW(checkAccountPassword(std::string(65, 'x')));
    EXPECT_THROW(checkAccountPassword(std::string(66, 'x')), std::runtime_error);
    // The length argument keeps the embedded NUL in the 13-byte string, and a password containing
    // one is refused.
    EXPECT_THROW(checkAccountPassword(std::string("nulpre\0suffix", 13)), std::runtime_error);
}

}  // namespace
}  // namespace qova::router
