// The sim's settings, as the options set them.
#include "sim/runtime/settings.h"

SimSettings sim_settings;
