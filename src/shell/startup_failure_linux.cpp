#include "shell/startup_failure.h"

namespace shell {

// Started from a terminal or a desktop launcher, the program's standard error is where it is read.
void tell_startup_failure(const std::string&) {}

}  // namespace shell
