// Sleeps resumed after signals.
#include "core/pause.h"

#include "platform/board.h"

#include <cerrno>
#include <ctime>

void pause_us(long microseconds) {
    struct timespec left = {microseconds / 1000000, (microseconds % 1000000) * 1000};
    while (board_nanosleep(&left, &left) != 0 && errno == EINTR) {}
}
