// The sim's settings, as the options set them.
#include "sim/seam/settings.h"

SimSettings sim_settings;
