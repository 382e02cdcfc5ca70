// Tests of the account database: the store itself, and qova-router started
// with --db over loopback TCP.  Every hash is made at the minimum cost.
#include <gtest/gtest.h>
#include <password_scheme.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <testsupport/pty.h>
#include <testsupport/scratch.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "guess_throttle.h"
#include "password_hash.h"
#include "raw_client.h"
#include "router_test_support.h"
#include "sqlite_store.h"

namespace qova::router::testing {
namespace {

using testsupport::readFile;
using testsupport::ScratchDir;
using testsupport::writeFile;

// The password every database made by initDatabase starts with unless another is given, and kNew
// the one the tests change to; expectNoSecrets later searches logs and files for both.
constexpr char kOld[] = "old-secret";
constexpr char kNew[] = "new-secret";

// Default settings except the cost, which the header applies only to hashes of new passwords, so
// changes made through a store opened with these stay fast.
StoreSettings minCost() {
    StoreSettings s;
    s.cost = HashCost::Min;
    return s;
}

// Creates the database at `path` through the router's own --init-password.
void initDatabase(const std::string& path, const std::string& password = kOld) {
    // ASSERT_NO_THROW in a void helper returns from this helper only on failure; the calling test
    // goes on, and its later checks then fail on the missing database.
    ASSERT_NO_THROW(testsupport::initAccountDatabase(path, password));
}

// Router arguments for the database at `path` at minimum hash cost with the rate limit at 0,
// followed by `more`; dbArgs(db, {"--db-read-only"}) gives seven arguments.
std::vector<std::string> dbArgs(const std::string& path, std::vector<std::string> more = {}) {
    std::vector<std::string> args{"--db", path, "--hash-cost", "min", "--rate-limit", "0"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Posts a change and returns the reply's message id and first field.
std::pair<std::uint32_t, int> post(RawClient& client, std::uint32_t id, const std::string& from,
                                   const std::string& to) {
    // When no reply arrives the pair {0, -1} comes back, so a comparison with (169, code) fails
    // instead of dereferencing an empty reply.
    client.post(id, changeBody(from, to));
    const auto reply = client.reply();
    if (!reply) return {0, -1};
    return {reply->msg_id, replyFields(*reply).first};
}

// Neither a password nor a hash in the router's log, the audit table or
// (for the passwords) the bytes of the database and its WAL.
void expectNoSecrets(const std::string& log, const std::string& db,
                     const std::vector<std::string>& passwords) {
    // Searched without the "id$" suffix, so any Argon2 encoded hash in the log counts as a leak.
    EXPECT_EQ(log.find("$argon2"), std::string::npos) << log;
    // The WAL file is read too because in WAL mode a committed change can sit only in the -wal
    // file until a checkpoint copies it into the database; both are read before the store below
    // opens the file.
    const std::string files = readFile(db) + readFile(db + "-wal");
    // The positive check proves the bytes searched are the right ones; with empty or wrong files
    // every absence check below would pass without meaning anything.
    EXPECT_NE(files.find("$argon2id$"), std::string::npos);  // the hash is where it belongs
    SqliteAccountStore store(db, minCost());
    const std::vector<AuditEntry> audit = store.auditTrail();
    for (const AuditEntry& e : audit) {
        EXPECT_EQ(e.app_name.find("$argon2"), std::string::npos);
        EXPECT_EQ(e.at.find("$argon2"), std::string::npos);
    }
    // The trace names the password only in the test's own failure output, never in the router's
    // files.
    for (const std::string& p : passwords) {
        SCOPED_TRACE(p);
        EXPECT_EQ(log.find(p), std::string::npos) << log;
        EXPECT_EQ(files.find(p), std::string::npos);
        for (const AuditEntry& e : audit) {
            EXPECT_EQ(e.app_name.find(p), std::string::npos);
            EXPECT_EQ(e.at.find(p), std::string::npos);
        }
    }
}

TEST(SqliteStore, ChecksThePolicyAgainstTheHashAndAuditsEveryRequest) {
    ScratchDir dir;
    const std::string db = dir.path("account.db");
    SqliteAccountStore::initialize(db, "cur", HashCost::Min, false);
    SqliteAccountStore store(db, minCost());
    struct Case {
        std::string oldPassword, newPassword;
        std::int32_t code;
        std::string after;
    };
    // The policy itself is the password service's (its tests hold the
    // table); here: the store checks the old password against the hash,
    // applies the policy after a match, writes only what it allows, and the
    // old password stops working.
    const Case cases[] = {
        {"cu", "n", kWrongOldPassword, "cur"},
        {"cur", "cur", kNewPasswordSameAsOld, "cur"},
        {"cur", std::string(65, 'x'), kChanged, std::string(65, 'x')},
        {"cur", "again", kWrongOldPassword, std::string(65, 'x')},
        {std::string(65, 'x'), "n", kChanged, "n"},
    };
    // Each row is checked against the state the previous rows left: the third moves to 65 x's, the
    // fourth's "cur" then fails because the old password stopped working, and the fifth changes
    // back from the 65 x's.
    for (const Case& c : cases) {
        // Only the first eight bytes go into the trace, so the 65-byte password does not fill the
        // failure output.
        SCOPED_TRACE(c.oldPassword.substr(0, 8) + " -> " + c.newPassword.substr(0, 8));
        EXPECT_EQ(
            store.change(c.oldPassword, c.newPassword, fromApp("app-" + c.newPassword.substr(0, 3)))
                .code,
            c.code);
        // Verifying `after` after every row shows that a refused change wrote no new hash.
        EXPECT_TRUE(store.verify(c.after));
    }
    // A client's long application name is cut in the audit trail.
    EXPECT_EQ(store.change("bad", "x", fromApp(std::string(1000, 'a'))).code, kWrongOldPassword);
    std::vector<AuditEntry> audit = store.auditTrail();
    // One row from initialize, one per case and one for the long name: 5 + 2 = 7.
    ASSERT_EQ(audit.size(), std::size(cases) + 2);
    EXPECT_EQ(audit.back().app_name, std::string(255, 'a'));
    // With the long-name row removed, audit[i + 1] is the row of cases[i], audit[0] being the one
    // from initialize.
    audit.pop_back();
    EXPECT_EQ(audit[0].app_name, "qova-router --init-password");
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(audit[i + 1].outcome, cases[i].code);
        EXPECT_EQ(audit[i + 1].app_name, "app-" + cases[i].newPassword.substr(0, 3));
        // 24 is the length of YYYY-MM-DDTHH:MM:SS.mmmZ: 10 for the date, 1 for T, 8 for the time,
        // 1 for the dot, 3 for milliseconds, 1 for Z.
        EXPECT_EQ(audit[i + 1].at.size(), 24u) << audit[i + 1].at;  // 2026-12-08T09:58:00.311Z
    }
}

TEST(AccountStores, ChangesFromSeveralThreadsAtOnceLeaveOneSuccess) {
    // The password service calls the store from its worker threads: of
    // eight changes from the same old password exactly one succeeds, each
    // to a new password of its own, and the account holds the winner's.
    ScratchDir dir;
    const std::string db = dir.path("account.db");
    SqliteAccountStore::initialize(db, kOld, HashCost::Min, false);
    SqliteAccountStore sqlite(db, minCost());
    MemoryAccountStore memory(kOld);
    // The same contract is checked on the SQLite store and on the in-memory one, with one loop
    // body for both.
    for (AccountStore* store :
         {static_cast<AccountStore*>(&sqlite), static_cast<AccountStore*>(&memory)}) {
        constexpr int kThreads = 8;
        // Starting at -1, a slot a thread never wrote counts as neither code, so the counts below
        // catch it.
        std::vector<std::int32_t> codes(kThreads, -1);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // Each thread writes only its own slot of `codes`, and the joins happen before any
            // slot is read, so the vector needs no lock.
            threads.emplace_back([&codes, store, t] {
                codes[t] = store->change(kOld, "new-" + std::to_string(t), fromApp("app")).code;
            });
        }
        for (std::thread& t : threads) t.join();
        // The winner's index t names its password "new-t", which the account must now hold.
        const auto winner = std::find(codes.begin(), codes.end(), kChanged);
        ASSERT_NE(winner, codes.end());
        EXPECT_EQ(std::count(codes.begin(), codes.end(), kChanged), 1);
        // Every loser must get kWrongOldPassword: once the winner has committed, the store
        // verifies the old password again against the new hash and it fails.
        EXPECT_EQ(std::count(codes.begin(), codes.end(), kWrongOldPassword), kThreads - 1);
        EXPECT_TRUE(store->verify("new-" + std::to_string(winner - codes.begin())));
    }
    // Counted on the SQLite store only: one row from initialize plus one per thread, 1 + 8 = 9.
    EXPECT_EQ(sqlite.auditTrail().size(), 9u);  // --init-password and the eight
}

TEST(SqliteStore, KeepsAnArgon2idHashMadeAtTheChosenCost) {
    // rfind(prefix, 0) returns 0 only when the string starts with the prefix, so these are prefix
    // checks on the encoded cost.
    EXPECT_EQ(hashPassword("pw", HashCost::Min).rfind("$argon2id$v=19$m=8,t=1,", 0), 0u);
    const std::string interactive = hashPassword("pw", HashCost::Interactive);
    EXPECT_EQ(interactive.rfind("$argon2id$v=19$m=65536,t=2,", 0), 0u) << interactive;
    EXPECT_TRUE(matchesHash(interactive, "pw"));
    EXPECT_FALSE(matchesHash(interactive, "pW"));
    // Two hashes of one password differ, so each hash carries its own random salt and equal
    // passwords cannot be spotted in the database.
    EXPECT_NE(hashPassword("pw", HashCost::Min), hashPassword("pw", HashCost::Min));  // salted
    // The empty string, plain text, the Argon2i variant instead of Argon2id, and 200 dollar signs:
    // each must be refused as a hash and match no password.
    for (const std::string& bad :
         {std::string(), std::string("pw"), std::string("$argon2i$v=19$m=8,t=1,p=1$AAAA$AAAA"),
          std::string(200, '$')}) {
        EXPECT_FALSE(isPasswordHash(bad)) << bad;
        EXPECT_FALSE(matchesHash(bad, "pw"));
    }
}

TEST(AccountDatabase, InitPasswordRefusesToOverwriteUnlessForced) {
    ScratchDir dir;
    const std::string db = dir.path("account.db");
    const std::vector<std::string> init{"--db", db, "--init-password", "--hash-cost", "min"};
    std::vector<std::string> forced = init;
    forced.push_back("--force");
    // An empty line is refused before anything is written, which the missing file shows.
    testsupport::RunResult r = runRouter(init, "\n");
    EXPECT_EQ(r.exitCode(), 1);
    EXPECT_NE(r.err.find("password is empty"), std::string::npos) << r.err;
    EXPECT_NE(::access(db.c_str(), F_OK), 0);  // nothing created

    // Two lines are typed but only the first becomes the password, as the later verify("first")
    // shows.
    r = runRouter(init, "first\nrest\n");
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    struct stat st {};
    ASSERT_EQ(::stat(db.c_str(), &st), 0);
    // Only the permission bits are compared: the file is readable and writable by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    r = runRouter(init, "second\n");
    EXPECT_EQ(r.exitCode(), 1);
    EXPECT_NE(r.err.find("already holds an account; give --force"), std::string::npos) << r.err;
    // The refused run left the first password in place.
    EXPECT_TRUE(SqliteAccountStore(db, minCost()).verify("first"));

    r = runRouter(forced, "second\n");
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    SqliteAccountStore store(db, minCost());
    EXPECT_TRUE(store.verify("second"));
    EXPECT_FALSE(store.verify("first"));
    // Two audit rows, one per successful --init-password; the refused runs wrote none.
    EXPECT_EQ(store.auditTrail().size(), 2u);
}

// Runs `qova-router ARGS` on a new pseudo-terminal (its controlling
// terminal, standard error included), answers each prompt of `dialogue`
// with its line, and returns the exit status (-1 when it did not exit
// normally) with all the terminal showed.
struct TerminalRun {
    // Stays -1 when the wait fails or the child ended by a signal.
    int status = -1;
    std::string screen;
};
TerminalRun runOnTerminal(std::vector<std::string> args,
                          const std::vector<std::pair<std::string, std::string>>& dialogue) {
    // The router's path becomes the first argument, argv[0], of the program run.
    args.insert(args.begin(), testsupport::routerPath());
    const testsupport::Program program(std::move(args));
    testsupport::PtyChild child(
        [&] {
            ::dup2(STDOUT_FILENO, STDERR_FILENO);  // the prompts
            program.exec();
            // Reached only when exec returned, that is when it failed.
            return std::string("exec failed");
        },
        testsupport::Session::NewWithControllingTerminal);
    for (const auto& [prompt, line] : dialogue) {
        // Stops at the first prompt that never shows, so a run that refuses before asking does not
        // hang; the remaining lines are never typed.
        if (!child.waitForOutput(prompt)) break;
        child.type(line + "\n");
    }
    TerminalRun run;
    int status = 0;
    // WEXITSTATUS is only meaningful after WIFEXITED is true, so a killed router keeps status -1.
    if (child.wait(status) && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    // Drained after the wait, so the final error message is in `screen` too.
    run.screen = child.drain();
    return run;
}

TEST(AccountDatabase, InitPasswordOnATerminalAsksTwiceWithoutEcho) {
    ScratchDir dir;
    const std::string db = dir.path("account.db");
    const std::vector<std::string> args{"--db", db, "--init-password", "--hash-cost", "min"};
    const std::string first = "New account password: ", second = "Repeat the new password: ";

    TerminalRun differ = runOnTerminal(args, {{first, "typed-one"}, {second, "typed-two"}});
    EXPECT_EQ(differ.status, 1) << differ.screen;
    EXPECT_NE(differ.screen.find("differ; nothing was changed"), std::string::npos)
        << differ.screen;
    // Differing entries create no file at all.
    EXPECT_NE(::access(db.c_str(), F_OK), 0);

    TerminalRun same = runOnTerminal(args, {{first, "typed-one"}, {second, "typed-one"}});
    EXPECT_EQ(same.status, 0) << same.screen;
    EXPECT_NE(same.screen.find(second), std::string::npos) << same.screen;
    // Neither typed password appears on either screen: the terminal did not echo what was typed.
    EXPECT_EQ((same.screen + differ.screen).find("typed-"), std::string::npos) << "echoed";
    EXPECT_TRUE(SqliteAccountStore(db, minCost()).verify("typed-one"));
}

TEST(AccountDatabase, InitPasswordRefusesBeforeAskingForAnything) {
    ScratchDir dir;
    const std::string held = dir.path("held.db"), foreign = dir.path("foreign.db");
    initDatabase(held);
    // 4096 bytes of 'x', which SQLite cannot read as a database header.
    writeFile(foreign, std::string(4096, 'x'));
    // An empty file anyone may write, as another user could leave it.
    const std::string empty = dir.write("empty.db", "");
    ::chmod(empty.c_str(), 0666);
    // A leftover WAL file with no database beside it must stop creation of left.db.
    dir.write("left.db-wal", "a side file left behind");
    const std::pair<std::string, const char*> cases[] = {
        {held, "already holds an account; give --force"},
        {foreign, "file is not a database"},
        {empty, "not an account database of qova-router"},
        {dir.path("left.db"), "left.db-wal exists without the database"},
        {dir.path("no-such-folder/account.db"), "cannot create it in"},
    };
    for (const auto& [db, message] : cases) {
        // No dialogue is given, so nothing is typed; the run must end on its own.
        TerminalRun run = runOnTerminal({"--db", db, "--init-password", "--hash-cost", "min"}, {});
        EXPECT_EQ(run.status, 1) << run.screen;
        EXPECT_NE(run.screen.find(message), std::string::npos) << run.screen;
        // No prompt appeared: each refusal happened before the password was asked for.
        EXPECT_EQ(run.screen.find("password: "), std::string::npos) << "asked: " << run.screen;
    }
    // The refused run against `held` left its account as it was.
    EXPECT_TRUE(SqliteAccountStore(held, minCost()).verify(kOld));
    EXPECT_EQ(readFile(empty), "");
}

// The guessing counts are written with each outcome and come back after a
// restart, so a restarted router goes on refusing the same address.
TEST(SqliteStore, KeepsTheGuessingCountsAcrossARestart) {
    ScratchDir dir;
    const std::string db = dir.path("account.db");
    initDatabase(db);
    // Both requesters carry the address as their last field, so their guesses are counted under
    // that key.
    const Requester guesser{"g", "192.0.2.9", 1000, "192.0.2.9"};
    const Requester owner{"o", "127.0.0.1", 1001, "127.0.0.1"};
    {
        SqliteAccountStore store(db, minCost());
        // Five wrong old passwords from the guesser's address.
        for (int i = 0; i < 5; ++i) store.change("wrong", kNew, guesser);
        store.change("wrong", kNew, owner);
        // A right old password resets the owner's count, so its address should have no row left.
        EXPECT_EQ(store.change(kOld, kNew, owner).code, kChanged);  // resets the owner
    }
    SqliteAccountStore store(db, minCost());
    const GuessHistory history = store.guessHistory();
    // Only the guesser's address remains, with its five failures.
    ASSERT_EQ(history.addresses.size(), 1u);
    EXPECT_EQ(history.addresses[0].key, "192.0.2.9");
    EXPECT_EQ(history.addresses[0].failures, 5u);
    // Six recent wrong guesses: the guesser's five and the owner's one, which stays among the ages
    // though the owner's count was reset.
    EXPECT_EQ(history.recent_wrong_ages_ms.size(), 6u);
    GuessThrottle throttle(ThrottleSettings{});
    // A new throttle with default settings loaded from the stored history stands for a restarted
    // router.
    throttle.load(history, GuessThrottle::Clock::now());
    EXPECT_FALSE(throttle.admit(guesser.throttle_key, GuessThrottle::Clock::now()).admitted);
    EXPECT_TRUE(throttle.admit(owner.throttle_key, GuessThrottle::Clock::now()).admitted);
}

// A database as the first schema made it opens, is brought to the second,
// and keeps its account and audit trail.
TEST(SqliteStore, OpensADatabaseOfTheFirstSchema) {
    ScratchDir dir;
    const std::string db = dir.path("account.db");
    {
        // Builds by hand a database of schema version 1, with an audit table without address or
        // port columns.
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
        const std::string sql =
            "PRAGMA journal_mode=WAL; PRAGMA application_id=1364350001; PRAGMA user_version=1;"
            "CREATE TABLE account(id INTEGER PRIMARY KEY CHECK (id = 1), hash TEXT NOT NULL,"
            " changed_at TEXT NOT NULL);"
            "CREATE TABLE audit(id INTEGER PRIMARY KEY, at TEXT NOT NULL, app_name TEXT NOT NULL,"
            " outcome INTEGER NOT NULL);"
            "INSERT INTO account VALUES(1, '" +
            hashPassword(kOld, HashCost::Min) +
            "', '2026-01-01T00:00:00.000Z');"
            "INSERT INTO audit(at, app_name, outcome)"
            " VALUES(strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), 'qova-router --init-password', 0);";
        EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(raw);
    }
    StoreSettings readOnly = minCost();
    readOnly.read_only = true;
    // Opened read-only first, as --audit does: the version-1 database must be readable without
    // being upgraded.
    EXPECT_EQ(SqliteAccountStore(db, readOnly).auditTrail().size(), 1u);  // --audit, unchanged
    SqliteAccountStore store(db, minCost());
    // Opening for writing brings the database to version 2, and this change is the first row with
    // an address.
    EXPECT_EQ(store.change(kOld, kNew, {"app", "127.0.0.1", 7, "127.0.0.1"}).code, kChanged);
    const std::vector<AuditEntry> trail = store.auditTrail();
    ASSERT_EQ(trail.size(), 2u);
    // Only the text after the timestamp is compared; the version-1 row has no address and so
    // prints "-".
    EXPECT_EQ(auditLine(trail[0]).substr(trail[0].at.size()),
              " - \"qova-router --init-password\" 0");
    EXPECT_EQ(auditLine(trail[1]).substr(trail[1].at.size()), " 127.0.0.1:7 \"app\" 0");
}

TEST(AccountDatabase, AuditPrintsTheTrailOldestFirst) {
    ScratchDir dir;
    const std::string db = dir.path("account.db");
    initDatabase(db);
    {
        SqliteAccountStore store(db, minCost());
        // The name holds quotes and a newline, which the audit line escapes as \x22 and \x0A; an
        // empty last field means no guessing count.
        EXPECT_EQ(store.change("wrong", kNew, {"desk \"7\"\n", "192.0.2.7", 40312, ""}).code,
                  kWrongOldPassword);
        // A 300-byte name, cut to 255 in the trail, and an IPv6 address, printed in brackets.
        EXPECT_EQ(store.change(kOld, kNew, {std::string(300, 'a'), "2001:db8::1", 5, ""}).code,
                  kChanged);
    }
    const std::vector<AuditEntry> trail = SqliteAccountStore(db, minCost()).auditTrail();
    ASSERT_EQ(trail.size(), 3u);
    // The --init-password row shows this-host, and the wrong old password outcome 1.
    const std::string expected = trail[0].at + " this-host \"qova-router --init-password\" 0\n" +
                                 trail[1].at + " 192.0.2.7:40312 \"desk \\x227\\x22\\x0A\" 1\n" +
                                 trail[2].at + " [2001:db8::1]:5 \"" + std::string(255, 'a') +
                                 "\" 0\n";
    const testsupport::RunResult r = runRouter({"--db", db, "--audit"}, "");
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    EXPECT_EQ(r.out, expected);
}

TEST(AccountDatabase, ABadDatabaseOptionStopsWithStatus2) {
    const testsupport::RunResult r = runRouter({"--db", "x.db", "--hash-cost", "cheap"}, "pw\n");
    // A bad option gives status 2, while database failures elsewhere give 1.
    EXPECT_EQ(r.exitCode(), 2);
    EXPECT_NE(r.err.find("--hash-cost needs min, interactive or moderate"), std::string::npos)
        << r.err;
}

void sqlExec(const std::string& db, const char* sql) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
    // The connection is closed on every return, including when an ASSERT below returns early.
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> handle(raw, sqlite3_close);
    ASSERT_EQ(sqlite3_exec(raw, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
}

TEST(AccountDatabase, StartingOnAMissingOrDamagedDatabaseFailsCleanly) {
    ScratchDir dir;
    struct Case {
        const char* name;
        void (*prepare)(const std::string& db);
        const char* message;
    };
    // Each prepare leaves the file at `db` in one broken state, and the router must name that
    // state on starting.
    const Case cases[] = {
        {"missing", [](const std::string&) {}, "does not exist; create it with --db"},
        {"empty", [](const std::string& db) { writeFile(db, ""); }, "it is empty"},
        {"garbage", [](const std::string& db) { writeFile(db, std::string(8192, 'g')); },
         "file is not a database"},
        {"another program's", [](const std::string& db) { sqlExec(db, "CREATE TABLE t(x)"); },
         "not an account database of qova-router"},
        {"damaged page",
         [](const std::string& db) {
             initDatabase(db);
             std::string bytes = readFile(db);
             // Ensures the bytes overwritten below lie inside the file.
             ASSERT_GT(bytes.size(), 8192u);
             // Overwrites bytes 4104 to 8191 with values that vary with their position, so the
             // damage is not a run of one byte.
             for (std::size_t i = 4096 + 8; i < 8192; ++i) bytes[i] = static_cast<char>(i * 7);
             writeFile(db, bytes);
         },
         "it is damaged: "},
        {"damaged hash",
         [](const std::string& db) {
             initDatabase(db);
             // A hash that is not well formed must stop the start, not merely fail every
             // verification.
             sqlExec(db, "UPDATE account SET hash = 'plain-text'");
         },
         "the account's hash is damaged"},
        {"no account",
         [](const std::string& db) {
             initDatabase(db);
             sqlExec(db, "DELETE FROM account");
         },
         "holds no account"},
        {"a directory", [](const std::string& db) { ::mkdir(db.c_str(), 0700); },
         "not a regular file"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string db = dir.path("case" + std::to_string(n++) + ".db");
        c.prepare(db);
        // Port 0 lets the system choose; the router must fail before it listens.
        const testsupport::RunResult r = runRouter({"--listen", "127.0.0.1:0", "--db", db}, "");
        EXPECT_EQ(r.exitCode(), 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ((r.out + r.err).find("listening"), std::string::npos) << r.out << r.err;
        // No sanitizer report, so failing on a damaged file does not corrupt memory.
        EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    }
}

TEST(AccountDatabase, AChangeSurvivesARestartAndTheOldPasswordStopsWorking) {
    ScratchDir dir;
    const std::string db = dir.path("account.db");
    initDatabase(db);
    struct Step {
        std::string from, to;
        int code;
    };
    // Two lives of the router on the same database.
    const std::vector<std::vector<Step>> lives = {
        {{"wrong", kNew, 1}, {kOld, kNew, 0}},
        {{kOld, "third-secret", 1}, {kNew, kNew, 4}, {kNew, "third-secret", 0}},
    };
    std::string logs;
    for (std::size_t life = 0; life < lives.size(); ++life) {
        RouterProcess router(dbArgs(db));
        RawClient client(router.port());
        // Each life opens a session with an id of its own.
        client.open(sessionId(static_cast<std::uint8_t>(life)));
        std::uint32_t id = 1;
        for (const Step& step : lives[life]) {
            SCOPED_TRACE("life " + std::to_string(life) + " request " + std::to_string(id));
            EXPECT_EQ(post(client, id++, step.from, step.to), std::make_pair(169u, step.code));
        }
        logs += router.log();
    }
    SqliteAccountStore store(db, minCost());
    EXPECT_TRUE(store.verify("third-secret"));
    EXPECT_FALSE(store.verify(kNew));
    EXPECT_FALSE(store.verify(kOld));
    std::vector<std::int32_t> outcomes;
    for (const AuditEntry& e : store.auditTrail()) outcomes.push_back(e.outcome);
    // The init row then the five requests in order, across both lives: 0, then 1 and 0, then 1, 4
    // and 0.
    EXPECT_EQ(outcomes, (std::vector<std::int32_t>{0, 1, 0, 1, 4, 0}));
    // The wrong guess "wrong" must not appear either.
    expectNoSecrets(logs, db, {kOld, kNew, "third-secret", "wrong"});
}

// Twenty clients, announcing the applications "client-0" to "client-19",
// post the same change from `oldPassword` to `newPassword` at once; expects
// exactly one to get code 0 and the others code 1.
void expectOneOfTwentyChanges(std::uint16_t port, const std::string& oldPassword,
                              const std::string& newPassword) {
    std::vector<std::unique_ptr<RawClient>> clients;
    for (std::uint8_t i = 0; i < 20; ++i) {
        clients.push_back(std::make_unique<RawClient>(port));
        RawClient& c = *clients.back();
        // Session ids 100 to 119, one per client.
        ASSERT_EQ(c.hello(sessionId(static_cast<std::uint8_t>(100 + i)), "",
                          "client-" + std::to_string(i))
                      .status,
                  wire::WelcomeStatus::Accepted);
        c.sendBytes(wire::encode(wire::FrameType::Subscribe, wire::Subscription{"pwd_changer"}));
    }
    // All twenty are posted before any reply is read, so the router has them all in flight at
    // once.
    for (auto& c : clients) c->post(1, changeBody(oldPassword, newPassword));
    int changed = 0, wrongOld = 0;
    for (auto& c : clients) {
        const auto reply = c->reply();
        ASSERT_TRUE(reply);
        const int code = replyFields(*reply).first;
        // The comparisons add 0 or 1.
        changed += code == 0;
        wrongOld += code == 1;
    }
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(wrongOld, 19);
}

TEST(AccountDatabase, TwentyClientsChangingAtOnceLeaveOneSuccessAndTwentyAuditRows) {
    ScratchDir dir;
    const std::string db = dir.path("account.db");
    initDatabase(db);
    std::string log;
    {
        // Twenty guesses from one address at once: no throttle here.
        RouterProcess router(dbArgs(db, {"--guess-failures", "0"}));
        expectOneOfTwentyChanges(router.port(), kOld, kNew);
        log = router.log();
    }
    SqliteAccountStore store(db, minCost());
    std::vector<AuditEntry> audit = store.auditTrail();
    // 21 rows: the init row and one per client.
    ASSERT_EQ(audit.size(), 21u);
    audit.erase(audit.begin());  // the row of --init-password
    int successes = 0;
    std::set<std::string> apps;
    for (const AuditEntry& e : audit) {
        successes += e.outcome == 0;
        apps.insert(e.app_name);
    }
    EXPECT_EQ(successes, 1);
    // Twenty distinct names: each client's request was audited exactly once.
    EXPECT_EQ(apps.size(), 20u);
    EXPECT_TRUE(store.verify(kNew));
    expectNoSecrets(log, db, {kOld, kNew});
}

// Lowers the file-size limit of a running process: any write of it past
// `bytes` into a file then fails, as on a full disk, and root is no exception.
void limitFileSize(pid_t pid, rlim_t bytes) {
    rlimit old{};
    // Reads the current limits first so the hard limit can be kept.
    ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, nullptr, &old), 0);
    // Only the soft limit is lowered; the hard limit stays as it was.
    const rlimit lowered{bytes, old.rlim_max};
    ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, &lowered, nullptr), 0);
}

TEST(AccountDatabase, AStoreFailureGivesReply100AndLeavesTheAccountUnchanged) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* reason;  // in the text of reply 100
    };
    const Case cases[] = {
        {"read-only", {"--db-read-only"}, "readonly database"},
        {"locked past the wait", {"--db-busy-ms", "100"}, "database is locked"},
        // The file cannot grow, as on a full disk; SQLite reports the
        // failed write as an I/O error.
        {"disk full", {}, "disk I/O error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const std::string db = dir.path("account.db");
        initDatabase(db);
        std::string log;
        {
            RouterProcess router(dbArgs(db, c.args));
            // Another process holds the write lock for the whole exchange.
            sqlite3* raw = nullptr;
            // Empty unless the locked case fills it; an empty unique_ptr never calls
            // sqlite3_close.
            std::unique_ptr<sqlite3, int (*)(sqlite3*)> locker(nullptr, sqlite3_close);
            if (std::string(c.name) == "locked past the wait") {
                ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
                locker.reset(raw);
                // BEGIN IMMEDIATE takes the write lock and keeps it until `locker` closes at the
                // end of this block, longer than the router's 100 ms wait.
                ASSERT_EQ(sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr),
                          SQLITE_OK);
            }
            if (std::string(c.name) == "disk full") limitFileSize(router.pid(), 4096);
            RawClient client(router.port());
            client.open(sessionId(3));
            client.post(1, changeBody(kOld, kNew));
            const auto reply = client.reply();
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->msg_id, pwdscheme::kFailureReplyId);
            const ReplyFields f = replyFields(*reply);
            EXPECT_EQ(f.first, kStoreFailure);
            EXPECT_EQ(f.text.rfind("Account store failed: ", 0), 0u) << f.text;
            EXPECT_NE(f.text.find(c.reason), std::string::npos) << f.text;
            // A wrong old password is refused as before, without writing.
            if (std::string(c.name) != "locked past the wait") {
                // A wrong old password also gets a reply with the failure message id.
                EXPECT_EQ(post(client, 2, "wrong", kNew).first, pwdscheme::kFailureReplyId);
            }
            log = router.log();
        }
        SqliteAccountStore store(db, minCost());
        // After the router stopped, the old password still holds and the failed change left no
        // audit row.
        EXPECT_TRUE(store.verify(kOld));
        EXPECT_FALSE(store.verify(kNew));
        EXPECT_EQ(store.auditTrail().size(), 1u);
        EXPECT_NE(log.find("reply 100 code 1"), std::string::npos) << log;
        expectNoSecrets(log, db, {kOld, kNew});
    }
}

TEST(AccountDatabase, KilledAtAnyMomentKeepsEitherTheOldOrTheNewPassword) {
    ScratchDir dir;
    const std::string db = dir.path("account.db");
    const std::string a = "password-a", b = "password-b";
    initDatabase(db, a);
    // Seeded from the system each run, so the kill lands at different moments across runs.
    std::mt19937 random(std::random_device{}());
    // The kill comes 0 to 30 ms after the posts.
    std::uniform_int_distribution<int> delayUs(0, 30000);
    constexpr int kRounds = 60;
    constexpr std::uint32_t kInFlight = 8;
    std::size_t audited = 1;
    int changedRounds = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        bool aHolds = false;
        {
            // Opening the store is each round's restart check: recovery of the killed router's WAL
            // and the integrity checks of the constructor.
            SqliteAccountStore store(db, minCost());  // the restart: recovery and checks
            aHolds = store.verify(a);
            ASSERT_NE(aHolds, store.verify(b)) << "exactly one of the two must match";
            const std::size_t rows = store.auditTrail().size();
            // A round whose audit trail grew had a change committed before the kill.
            changedRounds += rows > audited;
            audited = rows;
        }
        testsupport::RouterProcess router(dbArgs(db));  // killed: no clean exit to check
        RawClient client(router.port());
        client.open(sessionId(static_cast<std::uint8_t>(round)));
        // Changes back and forth, all posted at once, so that the router
        // is in the middle of one when the signal comes.
        for (std::uint32_t i = 0; i < kInFlight; ++i) {
            // Directions alternate: with a holding, i=0 goes a to b and i=1 b back to a, so
            // whichever commit is last leaves the account on a or b.
            const bool fromA = aHolds == (i % 2 == 0);
            client.post(i + 1, changeBody(fromA ? a : b, fromA ? b : a));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
        ASSERT_EQ(::kill(router.pid(), SIGKILL), 0);
        const int status = router.stop();
        // The router may also have ended with status 0 before the signal came.
        EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0));
    }
    SqliteAccountStore store(db, minCost());
    // After all sixty kills, exactly one of the two passwords matches.
    EXPECT_NE(store.verify(a), store.verify(b));
    // The kills did land while changes were being written.
    EXPECT_GT(changedRounds, 0);
    // Starting a router on the database left by the last kill is the final check.
    RouterProcess last(dbArgs(db));  // and the router starts on what is left
}

}  // namespace
}  // namespace qova::router::testing
