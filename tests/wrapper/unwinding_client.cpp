// Ends registrations of the C++ wrapper in each way that matters for the
// unwinding rule, one client name a case, for a test to read in the
// simulator's log: which ones were released, and which closed without.
#include <revozavoz.hpp>

#include <cstdio>
#include <stdexcept>
#include <utility>

namespace {

revozavoz::registration make(const char *name) {
    std::error_code ec;
    revozavoz::registration made(name, ec);
    if (ec) std::fprintf(stderr, "unwinding_client: %s: %s\n", name, ec.message().c_str());
    return made;
}

// Makes and ends a registration of its own while an exception unwinds
// through the scope it is destroyed in: that scope ends normally for it.
struct cleanup {
    cleanup() = default;
    cleanup(const cleanup &) = delete;
    cleanup &operator=(const cleanup &) = delete;
    ~cleanup() {
        auto during = make("made-while-unwinding");
        (void)during.trigger();
    }
};

// Takes a registration over in its destructor, which ends normally while an
// exception is in flight: the moved-to registration is released.
class taker {
public:
    explicit taker(revozavoz::registration &from) : from_(from) {}
    taker(const taker &) = delete;
    taker &operator=(const taker &) = delete;
    ~taker() { const auto mine = std::move(from_); }

private:
    revozavoz::registration &from_;
};

}  // namespace

int main() {
    { auto ended = make("ended-normally"); }
    try {
        auto thrown = make("unwound");
        (void)thrown.trigger();
        throw std::runtime_error("the daemon failed");
    } catch (const std::exception &) {
    }
    try {
        const cleanup runs_while_unwinding;
        throw std::runtime_error("the daemon failed");
    } catch (const std::exception &) {
    }
    auto outer = make("moved-into-failing-scope");
    try {
        auto inner = std::move(outer);
        throw std::runtime_error("the daemon failed");
    } catch (const std::exception &) {
    }
    auto handed_over = make("moved-while-unwinding");
    try {
        const taker takes_it_while_unwinding(handed_over);
        throw std::runtime_error("the daemon failed");
    } catch (const std::exception &) {
    }
    return 0;
}
