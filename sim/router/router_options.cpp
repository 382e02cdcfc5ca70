/*
 * Parses the router's command line with Boost.Program_options into RouterOptions, and reports
 * every syntax, range or consistency error as UsageError. All options except the switches are
 * declared as strings and converted here, so the ranges and the error messages belong to this
 * file. parseRouterOptions() reads the general options and the fault injection first.
 * parseDatabaseOptions() and parseTlsOptions() then check the options that depend on --db and
 * --make-tls, and rely on --password-file having been read already. The length of --force-text is
 * checked last, once --force-reply has fixed which field it must fit. usageText() and
 * versionText() build the output of --help and --version.
 */
#include "router_options.h"

#include <password_scheme.h>

#include <boost/program_options.hpp>
#include <limits>
#include <sstream>

#include "base/parse.h"

namespace qova::router {
namespace po = boost::program_options;
namespace {

// Both parseRouterOptions() and usageText() build their option list from this, so the help always
// lists exactly the options the parser accepts.
po::options_description describeOptions() {
    // 80 columns: the help must fit a terminal of the usual width.
    po::options_description d("Options", 80, 40);
    // clang-format off
    d.add_options()
        ("listen", po::value<std::string>()->value_name("HOST:PORT"),
         "address to listen on (default 127.0.0.1:4001); port 0 picks a free port")
        ("local-pass", po::value<std::string>()->value_name("PASS"),
         "every connection must present this local password")
        ("local-pass-file", po::value<std::string>()->value_name("PATH"),
         "the local password is the first line of PATH (kept out of the process list)")
        ("password-file", po::value<std::string>()->value_name("PATH"),
         "the account's password is the first line of PATH; without it one line is "
         "read from standard input (echo off on a terminal)")
        ("rate-limit", po::value<std::string>()->value_name("N"),
         "more than N requests within one second on one connection get reply 99 "
         "(default 10; 0 = no limit)")
        ("penalty-ms", po::value<std::string>()->value_name("N"),
         "the penalty that reply 99 reports (default 1000)")
        ("keep-ms", po::value<std::string>()->value_name("N"),
         "how long a reply for a lost connection is kept (default 30000)")
        ("reply-delay-ms", po::value<std::string>()->value_name("N"),
         "delay every reply by N ms (default 0)")
        ("no-reply", po::bool_switch(), "never reply")
        ("close-on-request", po::bool_switch(), "close the connection when a request arrives")
        ("force-reply", po::value<std::string>()->value_name("KIND"),
         "answer every request with KIND (169, 99 or 100) without checking anything")
        ("force-code", po::value<std::string>()->value_name("N"),
         "the Code of a forced 169, or the code of a forced 100 (default 0)")
        ("force-text", po::value<std::string>()->value_name("TEXT"),
         "the text of a forced reply (default \"forced reply\")")
        ("db", po::value<std::string>()->value_name("PATH"),
         "keep the account in this SQLite database, its password hashed (Argon2id); the "
         "password is then read only with --init-password")
        ("init-password", po::bool_switch(),
         "create the database given by --db, set the account's password (read as without "
         "--db) and exit")
        ("force", po::bool_switch(),
         "with --init-password: replace the password of an account the database already holds")
        ("hash-cost", po::value<std::string>()->value_name("KIND"),
         "cost of new password hashes: interactive (default), moderate or min (for tests)")
        ("db-busy-ms", po::value<std::string>()->value_name("N"),
         "how long a change waits for a database lock held elsewhere before it fails with "
         "reply 100 (default 2000)")
        ("db-read-only", po::bool_switch(),
         "open the database read-only, so that every change fails with reply 100 (for tests)")
        ("audit", po::bool_switch(),
         "print the audit trail of --db (time, client address, application name, "
         "outcome), oldest first, and exit; the database is opened read-only")
        ("audit-days", po::value<std::string>()->value_name("N"),
         "with --db: prune audit rows older than N days (default 400; 0 = keep all)")
        ("guess-failures", po::value<std::string>()->value_name("N"),
         "wrong old passwords from one client address before each further attempt "
         "waits (default 5; 0 = no count per address)")
        ("guess-delay-ms", po::value<std::string>()->value_name("N"),
         "the first such wait, doubled per further wrong one (default 1000; 0 = no "
         "guessing throttle at all)")
        ("guess-max-delay-ms", po::value<std::string>()->value_name("N"),
         "the longest wait (default 900000, 15 minutes; 0 = no cap)")
        ("guess-forget-hours", po::value<std::string>()->value_name("N"),
         "an address without a wrong guess for N hours starts again (default 24; 0 = "
         "never)")
        ("guess-ceiling", po::value<std::string>()->value_name("N"),
         "N wrong old passwords within an hour from all addresses together put every "
         "address under the wait (default 100; 0 = no ceiling)")
        ("tls-cert", po::value<std::string>()->value_name("PATH"),
         "the router's certificate chain (PEM, leaf first); needed to serve")
        ("tls-key", po::value<std::string>()->value_name("PATH"),
         "the router's private key (PEM; readable by its owner only); needed to serve")
        ("make-tls", po::bool_switch(),
         "create a new key at --tls-key and a self-signed certificate at --tls-cert "
         "(neither may exist), say which file clients must trust, and exit")
        ("tls-name", po::value<std::vector<std::string>>()->value_name("NAME"),
         "with --make-tls: one more host name or address the certificate names "
         "(may be given again)")
        ("help", po::bool_switch(), "print this help and exit")
        ("version", po::bool_switch(), "print the version and exit");
    // clang-format on
    return d;
}

// A number by the rules of base/parse.h (digits only, a leading '-' only for
// a signed T), within [min, max].
template <typename T>
T parseNumber(const std::string& option, const std::string& text, T min, T max) {
    T value{};
    // Ok returns the value and NotANumber throws its own message. OutOfRange leaves the switch and
    // throws the message below, which names the range: --audit-days 2000000 gives "--audit-days is
    // out of range (0 to 1000000): 2000000".
    switch (base::parseDecimal<T>(text, min, max, value)) {
        case base::DecimalStatus::Ok:
            return value;
        case base::DecimalStatus::NotANumber:
            throw UsageError("--" + option + " needs a number, got \"" + text + "\"");
        case base::DecimalStatus::OutOfRange:
            break;
    }
    throw UsageError("--" + option + " is out of range (" + std::to_string(min) + " to " +
                     std::to_string(max) + "): " + text);
}

// For example, "2147483648" is out of range although it would fit an unsigned 32-bit value.
std::uint32_t parseMillis(const std::string& option, const std::string& text) {
    // Reply 99 carries the penalty as a signed 4-byte integer, and every
    // duration is used as milliseconds of a steady clock.
    return parseNumber<std::uint32_t>(option, text, 0, std::numeric_limits<std::int32_t>::max());
}

// Port 0 asks the system for a free port.
void parseListen(const std::string& text, RouterOptions& out) {
    base::HostPort hp;
    std::string error;
    // Any error text from the parser is appended to the message, so the user sees why HOST:PORT
    // was refused.
    if (!base::parseHostPort(text, 0, hp, error)) {
        throw UsageError("--listen needs HOST:PORT: " + error);
    }
    out.listen_host = std::move(hp.host);
    out.listen_port = hp.port;
}

void parseDatabaseOptions(const po::variables_map& vm, RouterOptions& o) {
    // A bool_switch is always stored, with false by default, so as<bool>() needs no count() check
    // first.
    o.init_password = vm["init-password"].as<bool>();
    o.force = vm["force"].as<bool>();
    o.db_read_only = vm["db-read-only"].as<bool>();
    o.audit = vm["audit"].as<bool>();
    if (vm.count("db")) {
        o.db = vm["db"].as<std::string>();
        // An explicit empty path is rejected here rather than left to fail later when the database
        // is opened.
        if (o.db->empty()) throw UsageError("--db needs a path");
    }
    if (vm.count("hash-cost")) {
        const std::string& v = vm["hash-cost"].as<std::string>();
        const std::optional<HashCost> cost = parseHashCost(v);
        if (!cost) {
            throw UsageError("--hash-cost needs min, interactive or moderate, got \"" + v + "\"");
        }
        o.hash_cost = *cost;
    }
    if (vm.count("db-busy-ms")) {
        o.db_busy_ms = parseMillis("db-busy-ms", vm["db-busy-ms"].as<std::string>());
    }
    // --hash-cost and --db-busy-ms are parsed before this check, so a bad value for either reports
    // its own error before "needs --db". The defaulted() test lets the switches pass, since they
    // are always present, and catches only those given explicitly.
    if (!o.db) {
        for (const char* name : {"init-password", "force", "hash-cost", "db-busy-ms",
                                 "db-read-only", "audit", "audit-days"}) {
            if (vm.count(name) && !vm[name].defaulted()) {
                throw UsageError(std::string("--") + name + " needs --db");
            }
        }
        return;
    }
    // --audit-days is parsed only once --db is known to be present. Without --db, it was already
    // rejected above.
    if (vm.count("audit-days")) {
        o.audit_days = parseNumber<std::uint32_t>("audit-days", vm["audit-days"].as<std::string>(),
                                                  0, 1'000'000);
    }
    if (o.force && !o.init_password) throw UsageError("--force needs --init-password");
    // --init-password writes to the database, so it cannot be combined with a read-only open or
    // with --audit. When both are given, the message names --audit.
    if (o.init_password && (o.db_read_only || o.audit)) {
        throw UsageError(std::string(o.audit ? "--audit" : "--db-read-only") +
                         " cannot be given with --init-password");
    }
    // password_file is set in parseRouterOptions() before this function runs. With --db, the
    // database holds the password, so the file is read only when the password is being set.
    if (o.password_file && !o.init_password) {
        throw UsageError(
            "--password-file needs --init-password when --db is given: the database holds the "
            "password");
    }
}

void parseTlsOptions(const po::variables_map& vm, RouterOptions& o) {
    for (const char* name : {"tls-cert", "tls-key"}) {
        if (!vm.count(name)) continue;
        const std::string& v = vm[name].as<std::string>();
        if (v.empty()) throw UsageError(std::string("--") + name + " needs a path");
        (name[4] == 'c' ? o.tls_cert : o.tls_key) = v;
    }
    o.make_tls = vm["make-tls"].as<bool>();
    if (vm.count("tls-name")) o.tls_names = vm["tls-name"].as<std::vector<std::string>>();
    if (!o.tls_names.empty() && !o.make_tls) throw UsageError("--tls-name needs --make-tls");
    if (o.make_tls && (!o.tls_cert || !o.tls_key))
        throw UsageError("--make-tls needs --tls-cert PATH and --tls-key PATH");
    // o.db and o.password_file must already be filled, so this function has to run after
    // parseDatabaseOptions() and after --password-file is read.
    if (o.make_tls && (o.db || o.password_file))
        throw UsageError("--make-tls cannot be given with --db or --password-file");
}

}  // namespace

void requireServingIdentity(const RouterOptions& o) {
    // The parser itself does not call this. The modes --init-password, --audit and --make-tls
    // therefore parse without a certificate, and only the serving path has to call it.
    if (!o.tls_cert || !o.tls_key) {
        throw UsageError(
            "serving needs --tls-cert PATH and --tls-key PATH (qova-router --make-tls creates "
            "them)");
    }
}

RouterOptions parseRouterOptions(const std::vector<std::string>& args) {
    const po::options_description desc = describeOptions();
    po::variables_map vm;
    // Boost throws po::error for unknown options, stray arguments, bad styles and repeated single
    // values; each is rethrown as UsageError with Boost's text.
    try {
        // No guessing of abbreviated names: "--list" is a mistake, not --listen.
        const int style =
            po::command_line_style::default_style & ~po::command_line_style::allow_guessing;
        // An empty positional description makes any stray argument an error.
        const po::positional_options_description noPositionals;
        po::store(po::command_line_parser(args)
                      .options(desc)
                      .positional(noPositionals)
                      .style(style)
                      .run(),
                  vm);
        po::notify(vm);
    } catch (const po::error& e) {
        throw UsageError(e.what());
    }

    RouterOptions o;
    // The lambda returns a pointer into vm, or null when the option is absent; vm outlives every
    // use in this function.
    const auto text = [&vm](const char* name) -> const std::string* {
        return vm.count(name) ? &vm[name].as<std::string>() : nullptr;
    };
    o.help = vm["help"].as<bool>();
    o.version = vm["version"].as<bool>();
    o.no_reply = vm["no-reply"].as<bool>();
    o.close_on_request = vm["close-on-request"].as<bool>();
    if (const std::string* v = text("listen")) parseListen(*v, o);
    if (const std::string* v = text("local-pass")) o.local_pass = *v;
    if (const std::string* v = text("local-pass-file")) {
        // --local-pass is read first, so whichever of the two comes later on the command line,
        // giving both is refused here.
        if (o.local_pass) throw UsageError("--local-pass and --local-pass-file exclude each other");
        if (v->empty()) throw UsageError("--local-pass-file needs a path");
        o.local_pass_file = *v;
    }
    if (const std::string* v = text("password-file")) {
        if (v->empty()) throw UsageError("--password-file needs a path");
        o.password_file = *v;
    }
    // The whole 32-bit range is accepted; 0 means no limit, since handle() skips the check when
    // rate_limit is 0.
    if (const std::string* v = text("rate-limit")) {
        o.rate_limit = parseNumber<std::uint32_t>("rate-limit", *v, 0,
                                                  std::numeric_limits<std::uint32_t>::max());
    }
    if (const std::string* v = text("penalty-ms")) o.penalty_ms = parseMillis("penalty-ms", *v);
    if (const std::string* v = text("keep-ms")) o.keep_ms = parseMillis("keep-ms", *v);
    if (const std::string* v = text("reply-delay-ms")) {
        o.reply_delay_ms = parseMillis("reply-delay-ms", *v);
    }
    // Each throttle option is only range-checked here; the help text gives the meaning of 0 for
    // each of them.
    if (const std::string* v = text("guess-failures")) {
        o.throttle.failures = parseNumber<std::uint32_t>("guess-failures", *v, 0, 1'000'000);
    }
    if (const std::string* v = text("guess-delay-ms")) {
        o.throttle.delay_ms = parseMillis("guess-delay-ms", *v);
    }
    if (const std::string* v = text("guess-max-delay-ms")) {
        o.throttle.max_delay_ms = parseMillis("guess-max-delay-ms", *v);
    }
    if (const std::string* v = text("guess-forget-hours")) {
        o.throttle.forget_hours = parseNumber<std::uint32_t>("guess-forget-hours", *v, 0, 100'000);
    }
    if (const std::string* v = text("guess-ceiling")) {
        o.throttle.ceiling = parseNumber<std::uint32_t>("guess-ceiling", *v, 0, 1'000'000'000);
    }

    // Forced replies 169 and 100 are held to kReplyMessageMaxLength; only a forced reply 99 uses
    // the flood reply's own maximum.
    std::size_t textMax = pwdscheme::kReplyMessageMaxLength;
    if (const std::string* v = text("force-reply")) {
        if (*v == "169") {
            o.force_reply = ForcedReply::Change;
        } else if (*v == "99") {
            o.force_reply = ForcedReply::Flood;
            textMax = pwdscheme::kFloodMessageMaxLength;
        } else if (*v == "100") {
            o.force_reply = ForcedReply::Failure;
        } else {
            throw UsageError("--force-reply needs 169, 99 or 100, got \"" + *v + "\"");
        }
    }
    const std::string* code = text("force-code");
    const std::string* forcedText = text("force-text");
    // --force-code and --force-text mean nothing without --force-reply. When both are given, the
    // message names --force-code.
    if ((code || forcedText) && o.force_reply == ForcedReply::None) {
        throw UsageError(std::string(code ? "--force-code" : "--force-text") +
                         " needs --force-reply");
    }
    // Any signed 32-bit value is accepted, negative ones included, because a forced reply is meant
    // to send codes the service never produces.
    if (code) {
        o.force_code =
            parseNumber<std::int32_t>("force-code", *code, std::numeric_limits<std::int32_t>::min(),
                                      std::numeric_limits<std::int32_t>::max());
    }
    if (forcedText) o.force_text = *forcedText;
    parseDatabaseOptions(vm, o);
    parseTlsOptions(vm, o);
    // This runs after --force-reply has set textMax, and checks force_text whether it came from
    // the command line or kept its default.
    if (o.force_text.size() > textMax) {
        throw UsageError("--force-text is longer than the reply's " + std::to_string(textMax) +
                         "-byte field");
    }
    return o;
}

std::string usageText() {
    std::ostringstream out;
    out << "Usage: qova-router --tls-cert PATH --tls-key PATH [OPTION]...\n"
           "       qova-router --db PATH --init-password [--force] [--hash-cost KIND]\n"
           "       qova-router --db PATH --audit\n"
           "       qova-router --make-tls --tls-cert PATH --tls-key PATH [--tls-name NAME]..\n"
           "The local stand-in for the gateway router and its password service "
        << pwdscheme::kServiceName
        << ".\n"
           "It serves one account, kept in the database of --db or read at start.\n\n"
        << describeOptions();
    return out.str();
}

// QOVA_ROUTER_VERSION must expand to a string literal, because it is joined to the other literals
// at compile time.
std::string versionText() { return "qova-router " QOVA_ROUTER_VERSION "\n"; }

}  // namespace qova::router
