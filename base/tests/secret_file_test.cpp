#include "base/secret_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <testsupport/scoped.h>
#include <testsupport/scratch.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace {

TEST(SecretFile, RefusesWhatOthersMayReadOrOwnUnlessSystemdHandedItOver) {
    const testsupport::ScratchDir dir;
    const std::string path = dir.write("secret", "s");
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
        const testsupport::ScopedEnv outsideSystemd("CREDENTIALS_DIRECTORY", nullptr);
        for (const mode_t mode : {0600, 0400, 0700}) {
            ASSERT_EQ(::fchmod(fd, mode), 0);
            EXPECT_NO_THROW(base::checkSecretFile(fd, path)) << std::oct << mode;
        }
        for (const mode_t mode : {0640, 0604, 0620, 0602, 0644}) {
            ASSERT_EQ(::fchmod(fd, mode), 0);
            EXPECT_THROW(base::checkSecretFile(fd, path), std::runtime_error) << std::oct << mode;
        }
        if (::geteuid() == 0) {  // only root can give a file away
            ASSERT_EQ(::fchmod(fd, 0600), 0);
            ASSERT_EQ(::fchown(fd, 65534, 65534), 0);
            EXPECT_THROW(base::checkSecretFile(fd, path), std::runtime_error);
        }
    }
    // Under $CREDENTIALS_DIRECTORY the file is systemd's business.
    const testsupport::ScopedEnv credentials("CREDENTIALS_DIRECTORY", dir.path().c_str());
    ASSERT_EQ(::fchmod(fd, 0644), 0);
    EXPECT_NO_THROW(base::checkSecretFile(fd, path));
    ::close(fd);
}

}  // namespace
