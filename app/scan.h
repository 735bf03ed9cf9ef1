// The per-second I/O scan of the supervision loop.
#pragma once

// In this order: publishes the digital inputs (30021..30032), drives the digital outputs from coils
// 1..10, publishes the temperature (30071..30072), the analog inputs, the metering values and the
// clock fields (30101..30107).
void io_scan();
