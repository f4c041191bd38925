#include "lib/lib.h"

int main() {
    lib::run();
}
