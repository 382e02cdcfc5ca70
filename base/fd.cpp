#include "base/fd.h"

#include <unistd.h>

#include <cerrno>

namespace base {

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

int Fd::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void Fd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

int Fd::close() {
    const int fd = release();
    return fd >= 0 && ::close(fd) != 0 ? errno : 0;
}

}  // namespace base
