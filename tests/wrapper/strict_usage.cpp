// The whole wrapper as a C++17 program built with -fno-exceptions and
// -fno-rtti uses it: this file only has to compile.
#include "revozavoz.hpp"

#include <utility>

namespace strict_usage {

bool heartbeat(const char *name) {
    std::error_code ec;
    revozavoz::registration first(name, ec);
    revozavoz::registration reg = std::move(first);
    reg = revozavoz::registration::adopt(reg.handle());
    bool ok = !ec && reg.native_handle() >= 0;
    ok &= !reg.set_timeout(std::chrono::seconds(5));
    const auto [event, error] = reg.poll();
    ok &= !error && (event || !reg.wait());
    ok &= !reg.trigger();
    ok &= !reg.release();
    reg.abandon();
    ok &= !revozavoz::init_start(0) && !revozavoz::init_done();
    ok &= !revozavoz::announce(name, std::chrono::seconds(30));
    ok &= revozavoz::make_error_code(WATCHDOG_ERR_NAME) == revozavoz::errc::bad_name;
    return ok && !revozavoz::category().message(1).empty();
}

}  // namespace strict_usage
