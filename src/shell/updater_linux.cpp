/*
 * Supplies the manifest key under which Linux builds are listed.
 */
#include "shell/updater.h"

namespace shell {

const char* update_target() {
    return "linux-x86_64";
}

}  // namespace shell
