/*
 * Supplies the manifest key under which Windows builds are listed.
 */
#include "shell/updater.h"

namespace shell {

const char* update_target() {
    return "windows-x86_64";
}

}  // namespace shell
