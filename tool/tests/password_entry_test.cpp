// Password entry: words from a pipe in-process, and the terminal's echo
// through a pseudo-terminal with the reading side in a forked child.
#include "password_entry.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <testsupport/pty.h>
#include <testsupport/scoped.h>
#include <testsupport/wait.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <stdexcept>

#include "params.h"
#include "tool_texts.h"

namespace {

using tooltexts::kPrompts;

// ---- from a pipe ------------------------------------------------------------

struct Entered {
    // Holds the outcome of one prompt_passwords call: both passwords as they stand in the record
    // afterwards, the runtime_error text (empty when nothing was thrown) and everything printed to
    // standard output.
    std::string oldPwd, newPwd, error, out;
};

// Feeds `input` as standard input and captures standard output around the call. Only
// std::runtime_error is caught. The passwords are read from the record even after a throw, so a
// mismatch case still shows what had been read before it.
Entered enter(const std::string& input) {
    testsupport::StdinFrom in(input);
    Entered e;
    ParamData data;
    testing::internal::CaptureStdout();
    try {
        prompt_passwords(data);
    } catch (const std::runtime_error& error) {
        e.error = error.what();
    }
    e.out = testing::internal::GetCapturedStdout();
    e.oldPwd = data.old_password;
    e.newPwd = data.new_password;
    return e;
}

// The cases show how end of input is handled. Input that ends before the new password gives no
// error and an empty new password; "nothing at all" gives three empty fields. Input that ends
// after the new password but before its confirmation counts as a mismatch, as does a confirmation
// one character off either way.
TEST(PromptPasswordsFromAPipe, Words) {
    struct Case {
        const char* label;
        std::string input, oldPwd, newPwd, error;
    };
    const Case cases[] = {
        {"three lines", "old\nnew\nnew\n", "old", "new", ""},
        {"no final newline", "old new new", "old", "new", ""},
        {"two words on the first line", "old new\nnew\n", "old", "new", ""},
        {"blank lines and blanks first", "\n\n  old\n\t new \n new", "old", "new", ""},
        {"ends after the old password", "old\n", "old", "", ""},
        {"nothing at all", "", "", "", ""},
        {"confirmation one longer", "old new new!\n", "old", "new", "Passwords do not match."},
        {"confirmation one shorter", "old new ne\n", "old", "new", "Passwords do not match."},
        {"ends before the confirmation", "old new\n", "old", "new", "Passwords do not match."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const Entered e = enter(c.input);
        EXPECT_EQ(e.error, c.error);
        EXPECT_EQ(e.oldPwd, c.oldPwd);
        EXPECT_EQ(e.newPwd, c.newPwd);
        // kPrompts is printed in full even when the input ends early or the passwords differ.
        EXPECT_EQ(e.out, kPrompts) << "every prompt and line end, whatever the input";
    }
}

// After the first read the kept part is longer than kMaxPasswordLength, so it is still refused
// later. It is at most twice that length. The rest of the long word is skipped rather than
// returned, since the next read gives "rest". A third read at end of input gives "".
TEST(ReadPasswordFromAPipe, ALongWordIsKeptInPartAndWhatIsLeftFollows) {
    const std::string longWord(16 * 1024, 'w');  // within a pipe's capacity
    testsupport::StdinFrom in(longWord + " rest");
    const std::string kept = read_password();
    EXPECT_GT(kept.size(), kMaxPasswordLength) << "still refused as too long";
    EXPECT_LE(kept.size(), 2 * kMaxPasswordLength) << "bounded, whatever the input";
    EXPECT_EQ(read_password(), "rest");
    EXPECT_EQ(read_password(), "");
}

// ---- through a pseudo-terminal ----------------------------------------------------

using testsupport::eventually;
using testsupport::PtyChild;
using testsupport::Session;

// Runs in the forked child. Its result reaches the test through child.report() as "old|new". When
// it throws, the report begins with "exception: " and then the message, as later tests expect.
std::string promptAndReport() {
    ParamData data;
    prompt_passwords(data);
    return data.old_password + "|" + data.new_password;
}

TEST(PasswordEntryOnATerminal, EchoOffWhileEachPasswordIsTypedOnAfter) {
    // A new pseudo-terminal starts with echo on; the child may already have
    // switched it off by now, so it is only checked at each prompt and after.
    PtyChild child(promptAndReport);
    const std::pair<const char*, const char*> steps[] = {
        {"Enter old password: ", "old-pw\n"},
        {"Enter new password: ", "new-pw\n"},
        {"Enter new password again: ", "new-pw\n"}};
    for (const auto& [prompt, typed] : steps) {
        SCOPED_TRACE(prompt);
        ASSERT_TRUE(child.waitForOutput(prompt));
        // Polled with eventually because the child switches echo off on its own schedule after
        // printing the prompt.
        EXPECT_TRUE(eventually([&] { return !child.echoOn(); }));
        child.type(typed);
    }
    int status = 0;
    ASSERT_TRUE(child.wait(status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(child.report(), "old-pw|new-pw");
    EXPECT_TRUE(child.echoOn());
    // The pseudo-terminal's output is everything the child's terminal showed, so a typed password
    // found here would mean echo was on while it was typed.
    EXPECT_EQ(child.output().find("old-pw"), std::string::npos) << "a password was echoed";
    EXPECT_EQ(child.output().find("new-pw"), std::string::npos) << "a password was echoed";
}

// The child starts on a terminal whose echo is already off, with ECHOCTL cleared and VINTR
// changed. After one read, the only change allowed is ECHO being set. So read_password leaves echo
// on at the end whatever it found, and keeps every other flag and control character.
TEST(PasswordEntryOnATerminal, EchoOnAfterwardsEvenIfItWasOffBeforeAndNothingElseChanges) {
    termios before{};
    {
        int master = -1, slave = -1;
        // A throwaway pseudo-terminal is opened only to get a default termios to start from; it is
        // closed right away.
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        tcgetattr(slave, &before);
        close(master);
        close(slave);
    }
    before.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOCTL);
    // A value unlikely to be a default, so the check below shows that control characters are kept
    // and not reset.
    before.c_cc[VINTR] = 0x07;
    PtyChild child([] { return read_password(); }, Session::Same, &before);
    ASSERT_FALSE(child.echoOn());
    child.type("secret\n");
    int status = 0;
    ASSERT_TRUE(child.wait(status));
    EXPECT_EQ(child.report(), "secret");
    const termios after = child.attributes();
    EXPECT_EQ(after.c_lflag, before.c_lflag | ECHO) << "only ECHO may change";
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cc[VINTR], 0x07);
}

TEST(PasswordEntryOnATerminal, InputThatEndsEarly) {
    PtyChild child(promptAndReport);
    ASSERT_TRUE(child.waitForOutput("Enter old password: "));
    // Ctrl-D on an empty line ends input without an exception: the new password stays empty and
    // echo is restored.
    child.type("only-old\n\x04");  // Ctrl-D on an empty line: end of input
    int status = 0;
    ASSERT_TRUE(child.wait(status));
    EXPECT_EQ(child.report(), "only-old|");
    EXPECT_TRUE(child.echoOn());
}

TEST(PasswordEntryOnATerminal, EchoComesBackWhenTheReadThrows) {
    PtyChild child([] {
        // With failbit as an exception, the end of input throws out of read_password instead of
        // returning. The test checks that echo comes back on that path too.
        std::cin.exceptions(std::ios::failbit);  // end of input now throws
        return read_password();
    });
    // The Ctrl-D is sent only once echo is off, so the throw happens while the read is under way.
    ASSERT_TRUE(eventually([&] { return !child.echoOn(); }));
    child.type("\x04");
    int status = 0;
    ASSERT_TRUE(child.wait(status));
    EXPECT_EQ(child.report().rfind("exception: ", 0), 0u);
    EXPECT_TRUE(child.echoOn());
}

TEST(PasswordEntryOnATerminal, MismatchGivesNoSecondChance) {
    PtyChild child(promptAndReport);
    ASSERT_TRUE(child.waitForOutput("Enter old password: "));
    child.type("old\nnew\nnex\n");
    int status = 0;
    ASSERT_TRUE(child.wait(status));
    // The first mismatch ends the run with the exception; there is no second round of prompts.
    EXPECT_EQ(child.report(), "exception: Passwords do not match.");
    EXPECT_TRUE(child.echoOn());
}

TEST(PasswordEntryOnATerminal, AFatalSignalRestoresEchoThenKills) {
    // For each catchable signal that terminates by default, the child must still die by that same
    // signal, and echo must be on afterwards.
    for (const int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2, SIGABRT,
                          SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ}) {
        SCOPED_TRACE(strsignal(sig));
        PtyChild child(promptAndReport);
        ASSERT_TRUE(child.waitForOutput("Enter old password: "));
        ASSERT_TRUE(eventually([&] { return !child.echoOn(); }));
        kill(child.pid(), sig);
        int status = 0;
        ASSERT_TRUE(child.wait(status));
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_TRUE(child.echoOn());
    }
}

TEST(PasswordEntryOnATerminal, CtrlCAtTheTerminal) {
    // A new session with a controlling terminal is needed so that the terminal itself turns the
    // typed Ctrl-C into SIGINT for the child.
    PtyChild child(promptAndReport, Session::NewWithControllingTerminal);
    ASSERT_TRUE(child.waitForOutput("Enter old password: "));
    ASSERT_TRUE(eventually([&] { return !child.echoOn(); }));
    child.type("half-typ\x03");
    int status = 0;
    ASSERT_TRUE(child.wait(status));
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGINT);
    EXPECT_TRUE(child.echoOn());
}

TEST(PasswordEntryOnATerminal, AnIgnoredSignalStaysIgnored) {
    PtyChild child([] {
        // SIGINT is set to ignored before prompting. The kill below must then not end the run, so
        // prompting keeps an ignored disposition as it is.
        signal(SIGINT, SIG_IGN);
        return promptAndReport();
    });
    ASSERT_TRUE(child.waitForOutput("Enter old password: "));
    ASSERT_TRUE(eventually([&] { return !child.echoOn(); }));
    kill(child.pid(), SIGINT);
    child.type("a\nb\nb\n");
    int status = 0;
    ASSERT_TRUE(child.wait(status));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(child.report(), "a|b");
}

// SIGSTOP cannot be caught: echo stays off while stopped, but the continue
// brings the prompt back all the same.
TEST(PasswordEntryOnATerminal, AfterAStopThePromptComesBackAndWhatWasTypedIsDropped) {
    for (const int sig : {SIGTSTP, SIGTTIN, SIGTTOU, SIGSTOP}) {
        SCOPED_TRACE(strsignal(sig));
        PtyChild child(promptAndReport);
        ASSERT_TRUE(child.waitForOutput("Enter old password: "));
        child.type("old\n");
        ASSERT_TRUE(child.waitForOutput("Enter new password: "));
        ASSERT_TRUE(eventually([&] { return !child.echoOn(); }));
        // No line end follows this text, so it stays unfinished in the terminal's line buffer;
        // after the continue it must not count toward the new password.
        child.type("typed-before-the-stop");
        kill(child.pid(), sig);
        int status = 0;
        ASSERT_TRUE(child.wait(status, WUNTRACED));
        ASSERT_TRUE(WIFSTOPPED(status));
        // SIGSTOP is exempt because the process cannot run any code before it stops.
        EXPECT_TRUE(sig == SIGSTOP || child.echoOn()) << "echo must be on while stopped";
        kill(child.pid(), SIGCONT);
        // After SIGCONT the interrupted prompt is shown again on a new line.
        ASSERT_TRUE(child.waitForOutput("Enter new password: \r\nEnter new password: "));
        EXPECT_FALSE(child.echoOn()) << "echo off again after SIGCONT";
        child.type("new\nnew\n");
        ASSERT_TRUE(child.wait(status));
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(child.report(), "old|new");
        EXPECT_TRUE(child.echoOn());
        // The screen holds only prompts and line ends, so neither password nor the text typed
        // before the stop was echoed.
        EXPECT_EQ(child.drain(),
                  "Enter old password: \r\nEnter new password: \r\nEnter new "
                  "password: \r\nEnter new password again: \r\n");
    }
}

// Each answer is one line, blanks around it and blank lines aside; white
// space inside ends the sequence at once, after the line end of its prompt.
TEST(PasswordEntryOnATerminal, EachAnswerIsOneLine) {
    const std::string refused = "exception: Passwords must not contain white space.";
    // For each typed input: the child's report and the exact screen. The screen ends after the
    // prompt whose answer was refused.
    const struct {
        std::string typed, report, screen;
    } cases[] = {
        {"  old \n\n \t \nnew\n\tnew  \n", "old|new",
         "Enter old password: \r\nEnter new password: \r\nEnter new password again: \r\n"},
        {"correct horse battery staple\n", refused, "Enter old password: \r\n"},
        {"old\nbye bye\nbye\n", refused, "Enter old password: \r\nEnter new password: \r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        PtyChild child(promptAndReport);
        ASSERT_TRUE(child.waitForOutput("Enter old password: "));
        child.type(c.typed);
        int status = 0;
        ASSERT_TRUE(child.wait(status));
        EXPECT_EQ(child.report(), c.report);
        EXPECT_EQ(child.drain(), c.screen);
    }
}

// What the prompts did not use is dropped from the terminal's queue when
// they end, however they end: the program that reads the terminal next (the
// shell) gets only what is typed after that.
TEST(PasswordEntryOnATerminal, WhatThePromptsDidNotUseNeverReachesTheNextReader) {
    struct Case {
        const char* label;
        std::string firstLine, secondLine, outcome;
    };
    const Case cases[] = {
        {"a refused answer", "old\n", "bye bye\nbye\n", "Passwords must not contain white space."},
        {"lines typed ahead", "old\nnew\nnew\nextra words\n", "", "old|new"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        PtyChild child([] {
            // Unbuffered standard input keeps the stdio buffer from holding typed-ahead lines.
            // Whatever the prompts did not use can then only be in the terminal's queue, which is
            // what this test checks.
            std::setvbuf(stdin, nullptr, _IONBF, 0);  // as main() reads it
            std::string outcome;
            try {
                outcome = promptAndReport();
            } catch (const std::runtime_error& e) {
                outcome = e.what();
            }
            std::cout << "read on: " << std::flush;
            char line[64];
            // Reads the descriptor directly, past any stream. A failed or empty read adds nothing
            // to the report.
            const ssize_t n = read(STDIN_FILENO, line, sizeof line);
            return outcome + " / " + std::string(line, n > 0 ? static_cast<std::size_t>(n) : 0);
        });
        ASSERT_TRUE(child.waitForOutput("Enter old password: "));
        child.type(c.firstLine);
        if (!c.secondLine.empty()) {
            ASSERT_TRUE(child.waitForOutput("Enter new password: "));
            child.type(c.secondLine);
        }
        ASSERT_TRUE(child.waitForOutput("read on: "));
        // Typed only after "read on: " appears. So if "next\n" is all the read gets, the leftovers
        // typed earlier were dropped when the prompts ended.
        child.type("next\n");
        int status = 0;
        ASSERT_TRUE(child.wait(status));
        EXPECT_EQ(child.report(), c.outcome + " / next\n");
    }
}

}  // namespace
