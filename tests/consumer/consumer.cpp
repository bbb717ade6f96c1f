// A client as users write it in C++ with the wrapper; builds as C++17
// without exceptions. Prints each step; exits 0 only when all succeeded.
#include <revozavoz.hpp>

#include <cstdio>

namespace {

bool step(const char *what, const std::error_code &ec) {
    std::printf("%s: %s\n", what, ec ? ec.message().c_str() : "ok");
    return !ec;
}

}  // namespace

int main(int argc, char **argv) {
    const char *name = argc > 1 ? argv[1] : "consumer-cpp";
    std::error_code ec;
    revozavoz::registration reg(name, ec);
    if (!step("register", ec)) return 1;
    bool ok = step("timeout", reg.set_timeout(std::chrono::seconds(5)));
    ok &= step("trigger", reg.trigger());
    ok &= step("release", reg.release());
    return ok ? 0 : 1;
}
