// fd.h -- sole owner of a file descriptor.
#ifndef BASE_FD_H
#define BASE_FD_H

namespace base {

// Owns one descriptor; -1 when empty.  Move-only; closes on destruction,
// where a failing close has nobody left to tell: a caller that must know
// whether the last write reached the file closes with close() first.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release();
    void reset();
    // Closes now: 0, or the errno of a failing close(2).  Empty afterwards.
    int close();

  private:
    int fd_ = -1;
};

}  // namespace base

#endif  // BASE_FD_H
