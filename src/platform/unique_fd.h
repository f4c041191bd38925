#pragma once
// An owned file descriptor: closed on every path out of its scope.
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/fs.h"
#include "support/result.h"

namespace platform {

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset(std::exchange(other.fd_, -1));
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }
    // Reports the close's own failure, which may be the first sign of a failed write.
    support::Status close() {
        if (fd_ < 0) {
            return {};
        }
        if (::close(std::exchange(fd_, -1)) != 0) {
            return os_error(errno);
        }
        return {};
    }

  private:
    int fd_ = -1;
};

}  // namespace platform
