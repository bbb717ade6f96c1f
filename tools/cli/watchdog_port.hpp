// The library calls the bridge's registration makes, behind an interface, so
// that a test can drive the registration without a device or a process.
#pragma once

#include <cstdint>
#include <string>

namespace revozavoz::cli {

// Each returns what the library's call returns; errno is as that call left it.
class watchdog_port {
public:
    virtual ~watchdog_port() = default;
    virtual std::int32_t register_client(const std::string &name) = 0;  // a handle, or a result code
    virtual std::int32_t set_timeout(std::int32_t handle, std::int32_t units) = 0;
    virtual std::int32_t trigger(std::int32_t handle) = 0;
    virtual std::int32_t release(std::int32_t handle) = 0;
    virtual std::int32_t announce(const std::string &name, std::int32_t units) = 0;
    // Closes the handle's descriptor without a release: the driver sees the
    // client fail.
    virtual void close_unreleased(std::int32_t handle) = 0;
};

// The real one: the library's watchdog_* calls.
class library_port final : public watchdog_port {
public:
    std::int32_t register_client(const std::string &name) override;
    std::int32_t set_timeout(std::int32_t handle, std::int32_t units) override;
    std::int32_t trigger(std::int32_t handle) override;
    std::int32_t release(std::int32_t handle) override;
    std::int32_t announce(const std::string &name, std::int32_t units) override;
    void close_unreleased(std::int32_t handle) override;
};

}  // namespace revozavoz::cli
