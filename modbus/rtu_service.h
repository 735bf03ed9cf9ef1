// The Modbus RTU service on RS-485-1..4 and RS-232-1, with the voice prompt on RS-485-4.
#pragma once

// Thread entry; returns a null pointer when its set-up fails or once a stop is requested
// (core/stop.h).
void *rtu_service_thread(void *);
