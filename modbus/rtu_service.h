// The Modbus RTU service on RS-485-1..4 and RS-232-1, with the voice prompt on RS-485-4.
#pragma once

// Thread entry; returns a null pointer when its set-up fails or once a stop is requested
// (core/stop.h).
void *rtu_service_thread(void *);

// Waits until the running service has opened its ports (or given up on them), at most timeout_ms.
// False when it had not by then.
bool rtu_service_wait_ports(int timeout_ms);
