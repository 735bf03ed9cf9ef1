// The installed routes of the scenarios.
#include "sim/scenario/routes.h"

#include <atomic>

namespace {

std::atomic<const ScenarioRoutes *> installed{nullptr};

} // namespace

void scenario_routes_install(const ScenarioRoutes *routes) {
    installed.store(routes, std::memory_order_release);
}

const ScenarioRoutes *scenario_routes() {
    return installed.load(std::memory_order_acquire);
}
