// / and /panel/{file}: the front panel, the page, its style sheet and its script, as compiled in.
#include "sim/control/assets/assets.h"
#include "sim/control/router/router.h"
#include "sim/control/router/routes.h"

namespace {

void serve_asset(const ControlAsset &asset, HttpResponse &res) {
    http_set_header(res, "Cache-Control", "no-cache");
    res.content_type = asset.content_type;
    res.body.assign(reinterpret_cast<const char *>(asset.data), asset.size);
}

const ControlAsset *asset_at(const std::string &path) {
    for (size_t i = 0; i < control_asset_count; ++i)
        if (path == control_assets[i].path) return &control_assets[i];
    return nullptr;
}

void get_page(const HttpRequest &, HttpResponse &res) {
    serve_asset(*asset_at("/"), res);
}

void get_file(const HttpRequest &req, HttpResponse &res) {
    const ControlAsset *asset = asset_at(req.path);
    if (asset == nullptr) return http_error(res, 404, "no file " + req.path + " in the front panel");
    serve_asset(*asset, res);
}

} // namespace

void routes_panel() {
    router_add("GET", "/", get_page);
    router_add("GET", "/panel/{file}", get_file);
}
