// The front panel's files (HTML, CSS, JavaScript), compiled into ioboard-sim from
// sim/control/panel/ at build time.
#pragma once

#include <cstddef>

struct ControlAsset {
    const char *path;         // where it is served: "/" for the page, "/panel/panel.js", ...
    const char *content_type; // with its charset for text
    const unsigned char *data;
    size_t size;
};

extern const ControlAsset control_assets[];
extern const size_t control_asset_count;
