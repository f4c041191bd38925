/*
 * Settles the library environment from argv before control passes to lib::run.
 */
#include "lib/lib.h"
#include "platform/library_environment.h"

int main(int, char** argv) {
    platform::settle_library_environment(argv);
    lib::run();
}
