#include "lib.h"

namespace lib {
int run(int, char**) { return 0; }
}  // namespace lib
