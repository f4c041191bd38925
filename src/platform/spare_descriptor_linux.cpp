/*
 * Holds a read-only /dev/null descriptor as the spare; -1 in fd_ means none, so giving up twice
 * closes once.
 */
#include "platform/spare_descriptor.h"

#include <fcntl.h>
#include <unistd.h>

namespace platform {

SpareDescriptor::~SpareDescriptor() {
    give_up();
}

void SpareDescriptor::take() {
    if (fd_ < 0) {
        fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
}

void SpareDescriptor::give_up() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

}  // namespace platform
