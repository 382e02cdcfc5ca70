// password_entry.h -- asking for the passwords on the terminal.
//
// Passwords never come from the command line.  The tool asks for the old
// password once and for the new one twice, with the terminal's echo switched
// off while each is typed.  Only the ECHO flag of the terminal on standard
// input is ever changed.  On a terminal each answer is one line, so a
// passphrase is never split into answers.  When standard input is not a
// terminal there is no echo to switch: terminal and signals are left alone
// and white-space separated words are read, so passwords can be piped in.
#ifndef TOOL_PASSWORD_ENTRY_H
#define TOOL_PASSWORD_ENTRY_H

#include <string>
#include <string_view>

struct ParamData;

// Sets or clears ECHO on the terminal on standard input, at once (TCSANOW).
// Failures are ignored.
void echo(bool on);

// Writes `prompt` to standard output and reads one password from standard
// input; the result is empty at end of input.
//
// On a terminal: one line, read with echo off and with read(2), so that
// nothing beyond the line is taken.  Blanks before and after the answer are
// dropped and a line of blanks alone is skipped while the prompt waits; the
// blanks inside a line are kept (the caller decides about them).  Echo is
// switched on afterwards, even if it was off before, and also on an
// exception.  While the line is read, SIGHUP, SIGINT, SIGQUIT, SIGTERM,
// SIGALRM, SIGUSR1, SIGUSR2, SIGABRT, SIGVTALRM, SIGPROF, SIGXCPU and SIGXFSZ
// first drop what was typed, switch echo back on and then take their usual
// effect (the process dies by that signal, as the shell expects).  SIGTSTP,
// SIGTTIN and SIGTTOU switch echo on before the process stops; when it
// continues (after any stop: SIGCONT), echo goes off again, what was typed
// so far is dropped, and the prompt is written again on a new line.  A
// signal that was ignored or handled by someone else when the read began is
// left alone.
//
// From a pipe or file: one word, as formatted string extraction reads it:
// leading white space is skipped, the word ends before the next white-space
// character (which stays unread) or at end of input.  Terminal and signals
// are left alone.
std::string read_password(std::string_view prompt = {});

// Prompts on standard output for the old password, the new password and the
// new password again, and fills `data.old_password` and `data.new_password`;
// each prompt is followed by a line end once its answer is read.  Throws
// std::runtime_error("Passwords must not contain white space.") as soon as
// an answer from the terminal holds white space, and
// std::runtime_error("Passwords do not match.") when the two entries of the
// new password differ; there is no second attempt.  Empty entries (end of
// input) are accepted here; validation reports them later.  From a pipe or
// file, words on one line are separate answers.  On a terminal, whatever is
// still queued when the sequence ends, on every path (three answers read, a
// refusal, end of input, an error), is dropped without waiting for more;
// from a pipe or file nothing beyond the three words is read.
void prompt_passwords(ParamData& data);

#endif  // TOOL_PASSWORD_ENTRY_H
