#include "environment.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "base/parse.h"
#include "ini.h"
#include "params.h"
#include "tls.h"

namespace qova::lib {
namespace {

std::unique_ptr<Environment> g_environment;

// Reports a failure of qova_env_open on standard error: the environment
// that would hold the log is not there yet, and the caller only sees a code.
qova_result_t refuse(qova_result_t code, const std::string& why) {
    std::fprintf(stderr, "qova: qova_env_open: %s\n", why.c_str());
    return code;
}

// An ini file is a few lines, a certificate file a few KiB; anything
// larger is a mistake, not settings.
constexpr std::size_t kMaxFileSize = 1024 * 1024;

// Opens `path` with `flags` (close-on-exec added) as a regular file: opened
// without blocking, so that a FIFO does not wait for its other end, and the
// type checked on the open file, since the path may change between a
// caller's own check and this one; then reads and writes block as usual.
// An empty Fd with the reason in `why` otherwise; `info` describes the file.
Fd openRegularFile(const std::string& path, int flags, struct stat& info, std::string& why) {
    Fd fd(::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0) {
        // With O_NOFOLLOW a symbolic link as the last name fails with ELOOP;
        // without blocking, a FIFO without a reader (or a device without its
        // unit) with ENXIO.
        if (errno == ELOOP && (flags & O_NOFOLLOW) != 0) {
            why = "a symbolic link, not followed";
        } else {
            why = errno == ENXIO ? "not a regular file" : std::strerror(errno);
        }
        return Fd();
    }
    if (!S_ISREG(info.st_mode)) {
        why = "not a regular file";
        return Fd();
    }
    const int status = ::fcntl(fd.get(), F_GETFL);
    if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
        why = std::strerror(errno);
        return Fd();
    }
    return fd;
}

// Reads the ini or certificate file at `path` into `out`, within bounds: a
// regular file of at most kMaxFileSize bytes.  False with the reason in `why`.
bool readSmallFile(const std::string& path, std::string& out, std::string& why) {
    struct stat info {};
    const Fd fd = openRegularFile(path, O_RDONLY, info, why);
    if (!fd.valid()) {
        return false;
    }
    const std::string tooLarge = "larger than " + std::to_string(kMaxFileSize) + " bytes";
    if (static_cast<unsigned long long>(info.st_size) > kMaxFileSize) {
        why = tooLarge;
        return false;
    }
    // One byte more than allowed tells a file that grew since fstat.
    std::string text(kMaxFileSize + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd.get(), &text[got], text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = std::strerror(errno);
            return false;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > kMaxFileSize) {
        why = tooLarge;
        return false;
    }
    text.resize(got);
    out = std::move(text);
    return true;
}

std::vector<std::string> splitList(const std::string& list) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos <= list.size()) {
        std::size_t comma = list.find(',', pos);
        if (comma == std::string::npos) comma = list.size();
        out.push_back(list.substr(pos, comma - pos));
        pos = comma + 1;
    }
    return out;
}

qova_result_t applyIni(const std::string& path, Environment& env) {
    std::string text;
    std::string why;
    if (!readSmallFile(path, text, why))
        return refuse(QOVA_E_INI, "cannot read ini file '" + path + "': " + why);
    text::IniSettings ini;
    std::string error;
    if (!text::parseIni(text, ini, error))
        return refuse(QOVA_E_INI, "ini file '" + path + "': " + error);
    if (ini.reply_timeout_ms) env.reply_timeout_ms = *ini.reply_timeout_ms;
    if (ini.connect_timeout_ms) env.connect_timeout_ms = *ini.connect_timeout_ms;
    if (ini.tls_ca_file) env.ca_file = *ini.tls_ca_file;
    if (ini.log_file) {
        // The log may lie in a folder that others can write: a symbolic link
        // or a FIFO planted under its name must not send our lines elsewhere
        // or hang the run.  A new log is the user's alone.
        env.log_path = *ini.log_file;
        struct stat info {};
        env.log_file =
            openRegularFile(*ini.log_file, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, info, why);
        if (!env.log_file.valid())
            return refuse(QOVA_E_LOG, "cannot open log file '" + *ini.log_file + "': " + why);
    }
    env.log_enabled = true;
    return QOVA_OK;
}

}  // namespace

const Environment* environment() { return g_environment.get(); }

qova_result_t openEnvironment(const char* settings) {
    if (g_environment) return QOVA_E_STATE;
    text::Params params;
    std::string error;
    if (!text::parseParams(settings ? settings : "", params, error))
        return refuse(QOVA_E_SETTINGS, error);
    if (const std::string* key = params.firstUnknown({"ini", "log", "subsystems"}))
        return refuse(QOVA_E_SETTINGS, "unknown key '" + *key + "'");
    const std::string* ini = params.find("ini");
    const std::string* log = params.find("log");
    if (log && *log != "null") return refuse(QOVA_E_SETTINGS, "log= takes only 'null'");
    if (ini && log) return refuse(QOVA_E_SETTINGS, "ini= and log=null exclude each other");

    auto env = std::make_unique<Environment>();
    if (const std::string* list = params.find("subsystems")) {
        env->subsystems = splitList(*list);
        for (const std::string& s : env->subsystems)
            if (s.empty()) return refuse(QOVA_E_SETTINGS, "empty name in subsystems=");
    }
    if (ini) {
        if (const qova_result_t rc = applyIni(*ini, *env)) return rc;
    }
    // Set but empty counts as not set, like a variable cleared with "X=".
    if (const char* value = std::getenv(kReplyTimeoutVariable); value && *value) {
        if (base::parseDecimal<std::uint32_t>(value, 1, text::kMaxReplyTimeoutMs,
                                              env->reply_timeout_ms) != base::DecimalStatus::Ok)
            return refuse(QOVA_E_SETTINGS, std::string(kReplyTimeoutVariable) + " is not 1 to " +
                                               std::to_string(text::kMaxReplyTimeoutMs));
    }
    g_environment = std::move(env);
    return QOVA_OK;
}

namespace {

bool trustFile(SSL_CTX* ctx, const std::string& path, std::string& why) {
    std::string pem;
    std::string reason;
    if (!readSmallFile(path, pem, reason) || !tls::trustPem(ctx, pem, reason)) {
        why = "cannot use the trusted certificates of '" + path + "': " + reason;
        return false;
    }
    return true;
}

bool endsWith(const std::string& s, const char* tail) {
    const std::size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

}  // namespace

bool loadTrust(SSL_CTX* ctx, std::string& why) {
    const Environment* env = g_environment.get();
    std::optional<std::string> file = env ? env->ca_file : std::nullopt;
    std::string source = "the ini file's [tls] ca_file";
    // Set but empty counts as not set, like a variable cleared with "X=".
    if (const char* value = std::getenv(kCaFileVariable); !file && value && *value) {
        file = value;
        source = kCaFileVariable;
    }
    if (file) {
        if (trustFile(ctx, *file, why)) return true;
        why += " (named by " + source + ")";
        return false;
    }
    const std::string dir = tls::trustedDir();
    std::vector<std::string> files;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name[0] != '.' && (endsWith(name, ".crt") || endsWith(name, ".pem")))
                files.push_back(dir + "/" + name);
        }
        ::closedir(d);
    }
    std::sort(files.begin(), files.end());
    for (const std::string& f : files)
        if (!trustFile(ctx, f, why)) return false;
    if (files.empty()) {
        why = "no trusted certificate: " + dir + " holds no *.crt or *.pem file, and neither " +
              kCaFileVariable + " nor the ini file's [tls] ca_file names one";
        return false;
    }
    return true;
}

void reportError(const std::string& text) {
    const Environment* env = g_environment.get();
    if (env && env->log_enabled) {
        writeLog(LogLevel::Error, text);
    } else {
        std::fprintf(stderr, "%s\n", text.c_str());
    }
}

void closeEnvironment() { g_environment.reset(); }

std::string logPrefix(LogLevel level) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm tm{};
    ::localtime_r(&secs, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    char out[48];
    std::snprintf(out, sizeof out, "%s.%03d %s ", stamp, static_cast<int>(millis),
                  level == LogLevel::Info ? "INFO " : "ERROR");
    return out;
}

namespace {

// Writes all of `text` to `fd`; false with errno's value in `error` when the
// write fails.
bool writeAll(int fd, const std::string& text, int& error) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

qova_result_t writeLog(LogLevel level, const std::string& text) {
    Environment* env = g_environment.get();
    if (!env || !env->log_enabled) return QOVA_OK;
    // One write() per line, so that lines of several processes appending
    // to the same file do not interleave.
    const std::string line = logPrefix(level) + text + "\n";
    int error = 0;
    if (!env->log_file.valid()) return writeAll(STDERR_FILENO, line, error) ? QOVA_OK : QOVA_E_LOG;
    if (writeAll(env->log_file.get(), line, error)) return QOVA_OK;
    // A full disk or an I/O error: said once, and this line and the ones
    // after it go to standard error rather than being lost.
    env->log_file.reset();
    int ignored = 0;
    writeAll(STDERR_FILENO,
             logPrefix(LogLevel::Error) + "qova: cannot write the log file '" + env->log_path +
                 "': " + std::strerror(error) + "; log lines go to standard error from now on\n",
             ignored);
    writeAll(STDERR_FILENO, line, ignored);
    return QOVA_E_LOG;
}

}  // namespace qova::lib
