// The banner thread that redraws the OLED panel once a second.
#pragma once

// The two lines of the banner, in the 8 x 16 font on pages 0..1 and 2..3.
constexpr const char *BANNER_FIRST_LINE = "Tarvo:Welcome!!";
constexpr const char *BANNER_SECOND_LINE = "Tarvo:Super!!";

// Thread entry of the banner (argument not used); returns a null pointer once a stop is requested
// (core/stop.h).
void *display_thread(void *);
