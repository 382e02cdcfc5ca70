// password_entry.cpp -- terminal echo, password reading and the prompts.
#include "password_entry.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <iostream>
#include <locale>
#include <stdexcept>
#include <string_view>

#include "base/secret.h"
#include "params.h"

// Async-signal-safe: the signal handlers below call it too.
void echo(bool on) {
    termios attributes{};
    // Without a terminal there is nothing to change; the attributes are only
    // written back when they could be read, so garbage never reaches the tty.
    if (tcgetattr(STDIN_FILENO, &attributes) != 0) {
        return;
    }
    if (on) {
        attributes.c_lflag |= ECHO;
    } else {
        attributes.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    }
    tcsetattr(STDIN_FILENO, TCSANOW, &attributes);
}

namespace {

// Signals whose default action ends the process: echo comes back first.
// SIGPIPE is not among them: the tool ignores it (see main.cpp).
constexpr std::array<int, 12> kFatalSignals = {SIGHUP,    SIGINT,  SIGQUIT, SIGTERM,
                                               SIGALRM,   SIGUSR1, SIGUSR2, SIGABRT,
                                               SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ};
// Signals whose default action stops the process: echo is on while it is
// stopped and off again when it continues.
constexpr std::array<int, 3> kStopSignals = {SIGTSTP, SIGTTIN, SIGTTOU};

// Set when the process continues after a stop while a line is read from the
// terminal: the reader then drops what was typed, and asks again.
volatile std::sig_atomic_t g_continued = 0;

// Echo back on, then die by the same signal: the default disposition is put
// back and the signal raised again; it stays blocked until this handler
// returns and then ends the process, so the parent sees death by the signal.
// Whatever was typed of the password is dropped from the terminal's queue
// first, so that it never reaches the program that reads the terminal next.
extern "C" void echoOnAndDie(int signal) {
    const int savedErrno = errno;
    tcflush(STDIN_FILENO, TCIFLUSH);
    echo(true);
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    raise(signal);
    errno = savedErrno;
}

// Continued, after a stop of ours or after SIGSTOP, which no handler sees:
// echo off again (the shell may have put its own modes back meanwhile), and
// the reader is told.  Without SA_RESTART the read in progress ends with
// EINTR instead of going on as if nothing had happened.
extern "C" void echoOffAfterContinue(int /*signal*/) {
    const int savedErrno = errno;
    echo(false);
    g_continued = 1;
    errno = savedErrno;
}

// Ctrl-Z, or a read or terminal change from the background: echo on, stop
// as the default action would, and when the process continues, go on as
// the handler of SIGCONT does (which may belong to someone else).  The other
// signals of ours stay blocked meanwhile, so the terminal calls here never
// stop the process themselves (a blocked SIGTTOU lets a background process
// change the tty).
extern "C" void echoOnAndStop(int signal) {
    const int savedErrno = errno;
    echo(true);
    struct sigaction fallback {};
    struct sigaction ours {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, &ours);
    raise(signal);  // pending: blocked while this handler runs
    // SIGCONT is let through with it, so that its handler runs as soon as
    // the process continues, within this one interruption of the read: left
    // pending, it would interrupt the next read and ask a second time.
    sigset_t stop;
    sigset_t previous;
    sigemptyset(&stop);
    sigaddset(&stop, signal);
    sigaddset(&stop, SIGCONT);
    sigprocmask(SIG_UNBLOCK, &stop, &previous);  // the process stops here until SIGCONT
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    sigaction(signal, &ours, nullptr);
    echoOffAfterContinue(signal);
    errno = savedErrno;
}

// On the terminal: echo off for the life of the object, with the handlers
// above in place of the default dispositions; echo on again and the
// dispositions back on every way out, exceptions included.  A signal that is
// ignored or already handled by someone else is left alone.
class EchoOffWhileReading {
  public:
    EchoOffWhileReading() {
        for (int signal : kFatalSignals) {
            take(signal, echoOnAndDie, SA_RESTART);
        }
        for (int signal : kStopSignals) {
            take(signal, echoOnAndStop, 0);
        }
        take(SIGCONT, echoOffAfterContinue, 0);
        echo(false);
    }
    ~EchoOffWhileReading() {
        echo(true);
        for (std::size_t i = 0; i < count_; ++i) {
            sigaction(saved_[i].signal, &saved_[i].previous, nullptr);
        }
    }
    EchoOffWhileReading(const EchoOffWhileReading&) = delete;
    EchoOffWhileReading& operator=(const EchoOffWhileReading&) = delete;

  private:
    struct Saved {
        int signal;
        struct sigaction previous;
    };

    void take(int signal, void (*handler)(int), int flags) {
        struct sigaction current {};
        if (sigaction(signal, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0 ||
            current.sa_handler != SIG_DFL) {
            return;
        }
        struct sigaction ours {};
        ours.sa_handler = handler;
        ours.sa_flags = flags;
        // One handler at a time: a second signal waits until the first is done.
        sigemptyset(&ours.sa_mask);
        sigaddset(&ours.sa_mask, SIGCONT);
        for (int other : kFatalSignals) {
            sigaddset(&ours.sa_mask, other);
        }
        for (int other : kStopSignals) {
            sigaddset(&ours.sa_mask, other);
        }
        if (sigaction(signal, &ours, &saved_[count_].previous) == 0) {
            saved_[count_].signal = signal;
            ++count_;
        }
    }

    std::array<Saved, kFatalSignals.size() + kStopSignals.size() + 1> saved_{};
    std::size_t count_ = 0;
};

// On a terminal, drops whatever is still queued in its input when the
// object goes, on every way out: lines typed ahead that the prompts did not
// use (after a refused answer, or after end of input) must not reach the
// program that reads the terminal next, typically the shell.  Only what was
// already typed goes; nothing waits for more.  A pipe or file is left as it
// is: what follows the three words belongs to whoever reads on.
class DropTypeAhead {
  public:
    DropTypeAhead() = default;
    ~DropTypeAhead() {
        if (isatty(STDIN_FILENO) != 0) {
            tcflush(STDIN_FILENO, TCIFLUSH);
        }
    }
    DropTypeAhead(const DropTypeAhead&) = delete;
    DropTypeAhead& operator=(const DropTypeAhead&) = delete;
};

// Room for the longest valid password on the heap from the start: the word
// then never sits in a string's inline buffer, whose bytes a move would leave
// behind, and never reallocates.
constexpr std::size_t kWordReserve = 2 * kMaxPasswordLength;

// A word longer than any valid password keeps only its first kWordReserve
// bytes: enough to be refused as too long, and a word without end (a pipe
// from /dev/zero) no longer grows the buffer until memory runs out.
void appendSecret(std::string& word, char c) {
    if (word.size() < kWordReserve) {
        word.push_back(c);
    }
}

// From a pipe or file: formatted extraction of one word, done here so that
// the characters go straight into a buffer of ours that can be wiped, not
// through the library's own temporary buffer.  Same rules as operator>>: the sentry
// flushes the tied standard output (the prompt) and skips white space.
std::string readWord(std::istream& in) {
    std::string word;
    word.reserve(kWordReserve);
    const std::istream::sentry ready(in);
    if (!ready) {
        return word;
    }
    const auto& types = std::use_facet<std::ctype<char>>(in.getloc());
    std::streambuf* source = in.rdbuf();
    auto c = source->sgetc();
    while (!std::istream::traits_type::eq_int_type(c, std::istream::traits_type::eof()) &&
           !types.is(std::ctype_base::space, std::istream::traits_type::to_char_type(c))) {
        appendSecret(word, std::istream::traits_type::to_char_type(c));
        c = source->snextc();
    }
    if (std::istream::traits_type::eq_int_type(c, std::istream::traits_type::eof())) {
        in.setstate(std::ios_base::eofbit);
    }
    if (word.empty()) {
        in.setstate(std::ios_base::failbit);
    }
    return word;
}

// The job-control signals blocked for the life of the object, so that a
// stop or continue is only taken where the reader waits for input and can
// see it (see waitAndReadByte); the previous mask comes back on every way out.
class JobSignalsBlocked {
  public:
    JobSignalsBlocked() {
        sigset_t job;
        sigemptyset(&job);
        for (int signal : kStopSignals) {
            sigaddset(&job, signal);
        }
        sigaddset(&job, SIGCONT);
        sigprocmask(SIG_BLOCK, &job, &previous_);
    }
    ~JobSignalsBlocked() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
    JobSignalsBlocked(const JobSignalsBlocked&) = delete;
    JobSignalsBlocked& operator=(const JobSignalsBlocked&) = delete;

    const sigset_t& previous() const { return previous_; }

  private:
    sigset_t previous_{};
};

// True unless the terminal on standard input is our controlling terminal
// and another process group owns it.  A terminal that is not the controlling
// one knows no job control: reading it never stops the process.
bool inForeground() {
    const pid_t owner = tcgetpgrp(STDIN_FILENO);
    return owner < 0 || owner == getpgrp();
}

// Reads one byte of the terminal, with the job-control signals let through
// only while the read waits: a stop that comes before the wait ends it at
// once (ppoll unblocks them and waits in one step), not after the next line.
// In the background the read itself must raise SIGTTIN, which a blocked
// SIGTTIN would turn into an error: there the signals are let through for
// the read, which stops the process before any byte can arrive.  -1 with
// EINTR after a stop, or after another handled signal.
ssize_t waitAndReadByte(const sigset_t& open, char& c) {
    if (inForeground()) {
        pollfd input{STDIN_FILENO, POLLIN, 0};
        if (ppoll(&input, 1, nullptr, &open) < 0) {
            return -1;
        }
        return read(STDIN_FILENO, &c, 1);
    }
    sigset_t blocked;
    sigprocmask(SIG_SETMASK, &open, &blocked);
    const ssize_t n = read(STDIN_FILENO, &c, 1);
    const int savedErrno = errno;
    sigprocmask(SIG_SETMASK, &blocked, nullptr);
    errno = savedErrno;
    return n;
}

// The white space of the "C" locale, the one the formatted read of a pipe
// separates words by.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Drops the blanks before and after `line`, in place: the bytes stay in the
// string's own buffer, which its owner wipes.
void trimBlanks(std::string& line) {
    std::size_t end = line.size();
    while (end > 0 && isBlank(line[end - 1])) {
        --end;
    }
    std::size_t begin = 0;
    while (begin < end && isBlank(line[begin])) {
        ++begin;
    }
    line.erase(end);
    line.erase(0, begin);
}

// Writes `prompt` and reads one line of the terminal on standard input,
// with read(2) and no buffer in between, so that nothing beyond the line is
// taken.  Blanks around the answer are dropped, and a line with nothing else
// is no answer: the prompt keeps waiting.  Ends at end of input with what
// came so far (maybe nothing), or at a read error.  After a stop and a
// continue, what was typed is dropped from our buffer and from the
// terminal's queue, and the prompt is written again on a line of its own.
// A terminal gives end of input once (Ctrl-D) and then waits again, so the
// end is kept where the formatted read keeps it, on std::cin: every later
// read returns nothing at once.
std::string readTerminalLine(std::string_view prompt) {
    std::string line;
    line.reserve(kWordReserve);
    const JobSignalsBlocked jobSignals;
    g_continued = 0;
    std::cout << prompt << std::flush;
    while (std::cin.good()) {
        if (g_continued != 0) {
            g_continued = 0;
            base::wipe(line);
            tcflush(STDIN_FILENO, TCIFLUSH);
            std::cout << '\n' << prompt << std::flush;
        }
        char c = 0;
        const ssize_t n = waitAndReadByte(jobSignals.previous(), c);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // As the formatted read: nothing read at the end is a failure.
            trimBlanks(line);
            std::cin.setstate(line.empty() ? std::ios_base::eofbit | std::ios_base::failbit
                                           : std::ios_base::eofbit);
            break;
        }
        if (c != '\n') {
            appendSecret(line, c);
            continue;
        }
        trimBlanks(line);
        if (!line.empty()) {
            break;
        }
    }
    return line;
}

void endLine() { std::cout << std::endl; }

// One answer: the prompt, the password, the line end that the unechoed Enter
// did not give.  A password with white space inside ends the sequence: on a
// terminal it is a whole line, which would become a password other than the
// one its owner believes in.
void ask(std::string_view prompt, std::string& answer) {
    answer = read_password(prompt);
    endLine();
    for (char c : answer) {
        if (isBlank(c)) {
            base::wipe(answer);
            throw std::runtime_error("Passwords must not contain white space.");
        }
    }
}

}  // namespace

std::string read_password(std::string_view prompt) {
    if (isatty(STDIN_FILENO) == 0) {
        // Without a terminal there is no echo to guard (passwords piped in).
        std::cout << prompt;
        return readWord(std::cin);
    }
    const EchoOffWhileReading echoOff;
    return readTerminalLine(prompt);
}

void prompt_passwords(ParamData& data) {
    const DropTypeAhead dropTypeAhead;
    ask("Enter old password: ", data.old_password);
    ask("Enter new password: ", data.new_password);
    std::string confirmation;
    const base::WipeOnExit wipeConfirmation(confirmation);
    ask("Enter new password again: ", confirmation);
    if (confirmation != data.new_password) {
        throw std::runtime_error("Passwords do not match.");
    }
}
