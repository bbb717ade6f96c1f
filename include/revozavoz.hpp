// revozavoz.hpp: C++17 wrapper of revozavoz.h. Header-only; usable with
// -fno-exceptions and -fno-rtti: failures come back as std::error_code, never
// thrown. A default-constructed error_code means success.
//
//   std::error_code ec;
//   revozavoz::registration reg("telemetry", ec);
//   if (ec) { ... ec.message() ... }
//   reg.set_timeout(std::chrono::seconds(10));
//   while (!reg.wait()) reg.trigger();
//   // the destructor releases, unless an exception is unwinding through it;
//   // reg.release() reports failure instead.
#ifndef REVOZAVOZ_HPP
#define REVOZAVOZ_HPP

#include "revozavoz.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <system_error>
#include <type_traits>
#include <unistd.h>

namespace revozavoz {

// The library's failures, as positive error_code values (the negated result
// codes), so that 0 keeps meaning success.
enum class errc : int {
    open_failed = -WATCHDOG_ERR_OPEN,
    bad_descriptor = -WATCHDOG_ERR_BADFD,
    bad_timeout = -WATCHDOG_ERR_TIMEOUT,
    io_failed = -WATCHDOG_ERR_MISC,
    bad_name = -WATCHDOG_ERR_NAME,
};

namespace detail {

class watchdog_category final : public std::error_category {
public:
    const char *name() const noexcept override { return "revozavoz"; }
    std::string message(int value) const override {
        // 0 to 5 are ours; any other value is an unknown code, and negating
        // it could overflow.
        const bool ours = value >= 0 && value <= -WATCHDOG_ERR_NAME;
        return watchdog_strerror(ours ? -value : std::numeric_limits<std::int32_t>::min());
    }
};

}  // namespace detail

// Default visibility, so that a program and its shared objects share one
// category even where they are built with hidden visibility: error codes
// compare by the category's address.
__attribute__((visibility("default"))) inline const std::error_category &category() noexcept {
    static const detail::watchdog_category instance;
    return instance;
}

inline std::error_code make_error_code(errc e) noexcept { return {static_cast<int>(e), category()}; }

// A result code of the C library as an error_code: every value of 0 or more
// is success.
inline std::error_code make_error_code(std::int32_t result) noexcept {
    if (result >= 0) return {};
    return {result == std::numeric_limits<std::int32_t>::min() ? std::numeric_limits<int>::max() : -result, category()};
}

namespace detail {

// Seconds outside the library's 32-bit range are refused like any other
// timeout out of range, never silently cut down.
inline bool to_timeout(std::chrono::seconds timeout, std::int32_t &out) noexcept {
    const auto count = timeout.count();
    if (count < std::numeric_limits<std::int32_t>::min() || count > std::numeric_limits<std::int32_t>::max())
        return false;
    out = static_cast<std::int32_t>(count);
    return true;
}

}  // namespace detail

// What poll() found: whether an event was taken, or why not.
struct poll_result {
    bool event = false;
    std::error_code error;
};

// A registration with the watchdog. Move-only. The destructor releases when
// the registration's scope ends normally, and closes without "release" when
// an exception thrown in that scope unwinds through it, so that a daemon
// that fails by throwing looks failed to the watchdog, as a crash does. The
// rule is the one of the Python and Rust bindings (see revozavoz(3)).
class registration {
public:
    registration() noexcept = default;

    // Registers under name (0 to WATCHDOG_NAME_MAX bytes); on failure ec is
    // set and the object is empty.
    registration(const char *name, std::error_code &ec) noexcept {
        const std::int32_t result = watchdog_register(name);
        ec = make_error_code(result);
        if (result > 0) handle_ = result;
    }

    // Takes over a handle that watchdog_register returned.
    static registration adopt(std::int32_t handle) noexcept {
        registration taken;
        if (handle > 0) taken.handle_ = handle;
        return taken;
    }

    registration(const registration &) = delete;
    registration &operator=(const registration &) = delete;
    // The new object's scope is its own: what counts is whether an exception
    // unwinds through it, not through the scope of the object moved from.
    registration(registration &&other) noexcept : handle_(other.handle_) { other.handle_ = 0; }
    // Keeps this object's own unwinding count, for the same reason.
    // cppcheck-suppress operatorEqVarError
    registration &operator=(registration &&other) noexcept {
        if (this != &other) {
            end();
            handle_ = other.handle_;
            other.handle_ = 0;
        }
        return *this;
    }
    ~registration() {
        if (std::uncaught_exceptions() > unwinding_at_start_)
            abandon();
        else
            end();
    }

    explicit operator bool() const noexcept { return handle_ > 0; }
    // The client handle (0 when empty) and the descriptor behind it (-1).
    std::int32_t handle() const noexcept { return handle_; }
    int native_handle() const noexcept { return handle_ > 0 ? watchdog_get_fd(handle_) : -1; }

    std::error_code trigger() const noexcept { return make_error_code(watchdog_trigger(handle_)); }

    std::error_code set_timeout(std::chrono::seconds timeout) const noexcept {
        std::int32_t value = 0;
        // The handle is judged before the timeout, as the library does.
        if (!detail::to_timeout(timeout, value))
            return make_error_code(handle_ > 0 ? errc::bad_timeout : errc::bad_descriptor);
        return make_error_code(watchdog_settimeout(handle_, value));
    }

    // Blocks until the device has an event and takes it.
    std::error_code wait() const noexcept { return make_error_code(watchdog_wait(handle_)); }

    // Takes a pending event without blocking.
    poll_result poll() const noexcept {
        const std::int32_t result = watchdog_poll(handle_);
        return {result == 1, make_error_code(result)};
    }

    // Sends "release" and closes. On failure the registration is kept and
    // release() may be called again.
    std::error_code release() noexcept {
        const std::error_code ec = make_error_code(watchdog_release(handle_));
        if (!ec) handle_ = 0;
        return ec;
    }

    // Closes without "release", so the watchdog sees the client fail.
    void abandon() noexcept {
        if (handle_ > 0) ::close(watchdog_get_fd(handle_));
        handle_ = 0;
    }

private:
    // A release that fails still must not leak the descriptor.
    void end() noexcept {
        if (handle_ > 0 && watchdog_release(handle_) != WATCHDOG_OK) ::close(watchdog_get_fd(handle_));
        handle_ = 0;
    }

    std::int32_t handle_ = 0;
    // Exceptions already in flight when this object was made: a destructor
    // that runs during unwinding may make and end registrations of its own
    // normally.
    int unwinding_at_start_ = std::uncaught_exceptions();
};

inline std::error_code init_start(std::int32_t number) noexcept { return make_error_code(watchdog_init_start(number)); }

inline std::error_code init_done() noexcept { return make_error_code(watchdog_init_done()); }

inline std::error_code announce(const char *name, std::chrono::seconds timeout) noexcept {
    std::int32_t value = 0;
    if (!detail::to_timeout(timeout, value)) return make_error_code(errc::bad_timeout);
    return make_error_code(watchdog_announce(name, value));
}

}  // namespace revozavoz

namespace std {
template <>
struct is_error_code_enum<revozavoz::errc> : true_type {};
}  // namespace std

#endif
