// The sim's settings, as the options set them.
#include "sim/seam/settings.h"

SimSettings sim_settings;

std::string sim_tls_dir() {
    return sim_settings.tls_dir.empty() ? sim_settings.root + "/tls" : sim_settings.tls_dir;
}
