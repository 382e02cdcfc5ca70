#include "base/secret_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace base {
namespace {

struct FreeDeleter {
    void operator()(char* p) const noexcept { std::free(p); }
};

// Whether `path`, with every link resolved, lies inside the credentials
// folder of systemd, resolved the same way.
bool underCredentials(const std::string& path) {
    const char* dir = std::getenv("CREDENTIALS_DIRECTORY");
    if (dir == nullptr || *dir == '\0') return false;
    const std::unique_ptr<char, FreeDeleter> realDir(::realpath(dir, nullptr));
    const std::unique_ptr<char, FreeDeleter> realPath(::realpath(path.c_str(), nullptr));
    if (!realDir || !realPath) return false;
    const std::string prefix = std::string(realDir.get()) + "/";
    return std::strncmp(realPath.get(), prefix.c_str(), prefix.size()) == 0;
}

}  // namespace

void checkSecretFile(int fd, const std::string& path) {
    if (underCredentials(path)) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        throw std::runtime_error("cannot check " + path + ": " + std::strerror(errno));
    }
    if (!S_ISREG(st.st_mode)) throw std::runtime_error(path + " is not a regular file");
    if (st.st_uid != ::geteuid()) {
        throw std::runtime_error(path + " belongs to another user (uid " +
                                 std::to_string(st.st_uid) + "); a secret file must be the " +
                                 "reader's own");
    }
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        throw std::runtime_error(path + " has mode " + mode +
                                 ": others may read or change the secret in it; make it 0600");
    }
}

}  // namespace base
