// The command registers through which a master reconfigures the serial lines (40120..40164, one
// group of trigger, speed, data bits, stop bits, parity per RS-485/RS-232 port) and sets the clock
// (trigger 40170, fields 40171..40177).
#pragma once

// One pass from the supervision loop: each pending command has its trigger cleared and is carried
// out, the line commands in port order first, then the clock.
void register_commands();
