// The banner thread: opens the panel once, then draws the two banner lines every second.
#include "display/banner.h"

#include "core/stop.h"
#include "display/oled.h"

void *display_thread(void *) {
    const int fd = oled_open();
    do {
        oled_draw_text(fd, 0, 0, BANNER_FIRST_LINE, OLED_FONT_8X16);
        oled_draw_text(fd, 0, 2, BANNER_SECOND_LINE, OLED_FONT_8X16);
    } while (!stop_wait_us(1000000));
    return nullptr;
}
