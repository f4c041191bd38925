#include "lib.h"

int main() {
    lib::run();
}
