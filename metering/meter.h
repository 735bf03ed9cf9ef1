// The three-phase metering IC as the rest of the board meets it: its start-up at bring-up and its
// step in the per-second I/O scan.
#pragma once

#include "metering/meter_acquire.h"

// Pulses the IC's reset, opens and configures /dev/spidev0.0 and runs the start-up: the descriptor,
// or -1 when the device cannot be opened or configured (the start-up then does not run).
int meter_open();

// The start-up register sequence: configuration, stored calibration, Run, and "run state:%d".
void meter_start(int fd);

// The metering step of the I/O scan: a pending recalibration, one acquisition, the two printed lines
// and the publication of holding registers 40041..40070.
void meter_publish();

// Writes the fifteen published floats of the record into 40041..40070 as one block.
void meter_publish_record(const MeasurementRecord &record);
