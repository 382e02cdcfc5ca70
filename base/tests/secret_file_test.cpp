#include "base/secret_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace {

// A file of its own in a folder of its own, both removed at the end.
struct TempFile {
    TempFile() {
        char dirTemplate[] = "/tmp/secret_file_test.XXXXXX";
        dir = ::mkdtemp(dirTemplate);
        path = dir + "/secret";
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    }
    ~TempFile() {
        ::close(fd);
        ::unlink(path.c_str());
        ::rmdir(dir.c_str());
    }
    std::string dir, path;
    int fd = -1;
};

TEST(SecretFile, RefusesWhatOthersMayReadOrOwnUnlessSystemdHandedItOver) {
    TempFile f;
    ASSERT_GE(f.fd, 0);
    ::unsetenv("CREDENTIALS_DIRECTORY");
    for (const mode_t mode : {0600, 0400, 0700}) {
        ASSERT_EQ(::fchmod(f.fd, mode), 0);
        EXPECT_NO_THROW(base::checkSecretFile(f.fd, f.path)) << std::oct << mode;
    }
    for (const mode_t mode : {0640, 0604, 0620, 0602, 0644}) {
        ASSERT_EQ(::fchmod(f.fd, mode), 0);
        EXPECT_THROW(base::checkSecretFile(f.fd, f.path), std::runtime_error) << std::oct << mode;
    }
    // Under $CREDENTIALS_DIRECTORY the file is systemd's business.
    ::setenv("CREDENTIALS_DIRECTORY", f.dir.c_str(), 1);
    EXPECT_NO_THROW(base::checkSecretFile(f.fd, f.path));
    ::unsetenv("CREDENTIALS_DIRECTORY");
    if (::geteuid() == 0) {  // only root can give a file away
        ASSERT_EQ(::fchmod(f.fd, 0600), 0);
        ASSERT_EQ(::fchown(f.fd, 65534, 65534), 0);
        EXPECT_THROW(base::checkSecretFile(f.fd, f.path), std::runtime_error);
    }
}

}  // namespace
