/*
 * Opens nothing: taking and giving up both leave held() false.
 */
#include "platform/spare_descriptor.h"

namespace platform {

SpareDescriptor::~SpareDescriptor() = default;

void SpareDescriptor::take() {}

void SpareDescriptor::give_up() {}

}  // namespace platform
