// ioboard-sim's command line: the settings its options give, their checks and the --help text.
#pragma once

#include "sim/runtime/settings.h"
#include "sim/seam/network.h"

enum class SimOptionsOutcome {
    RUN,     // the options are taken: the sim runs with them
    DONE,    // --help or --version printed its text on standard output: exit 0
    REFUSED, // an unknown option, a missing or bad value, said on standard error: exit 2
};

// Reads argv[1..argc-1] into `settings`, which keeps its values for the options not given.
SimOptionsOutcome sim_options_parse(int argc, char **argv, SimSettings &settings);
