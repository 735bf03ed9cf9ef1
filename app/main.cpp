// The board program: takes no arguments; the only files it reads besides its devices are the
// secure port's certificates and roles in /etc/ioboard/tls/.
#include "app/startup.h"

int main() {
    return ioboard_main();
}
