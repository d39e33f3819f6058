#include "app/injector.h"

#include "app/config.h"
#include "webhook/server.h"

namespace kestrune::app {

Result<std::pair<std::shared_ptr<Injector>, CleanFunc>> BuildInjector() {
    const auto& c = config::C();
    auto engine = webhook::InitWebEngine(c.RunMode, c.HTTP, c.CORS);
    if (!engine) {
        return Fail(engine.error());
    }
    auto injector = std::make_shared<Injector>();
    injector->Engine = *engine;
    return std::pair{injector, CleanFunc([] {})};
}

}  // namespace kestrune::app
