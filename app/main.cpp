// The board program: takes no arguments and reads no configuration.
#include "app/startup.h"

int main() {
    return ioboard_main();
}
