// Names that end where memory becomes unreadable: the name check reads at
// most WATCHDOG_NAME_MAX + 1 bytes, so an unterminated overlong name is
// refused without a fault and a 64-byte one right at the edge still works.
#include "emulated_device.hpp"
#include "revozavoz.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace revozavoz::test {
namespace {

class NameBeforeUnreadablePage : public on_emulated_device {
protected:
    void SetUp() override {
        on_emulated_device::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        void *mapping = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(mapping, MAP_FAILED);
        base_ = static_cast<char *>(mapping);
        ASSERT_EQ(mprotect(base_ + page_, page_, PROT_NONE), 0);
    }
    void TearDown() override {
        if (base_ != nullptr) munmap(base_, 2 * page_);
    }

    // bytes of 'n' ending at the unreadable page; the last one is NUL when
    // terminated.
    const char *name_at_edge(std::size_t bytes, bool terminated) {
        char *name = base_ + page_ - bytes;
        std::memset(name, 'n', bytes);
        if (terminated) name[bytes - 1] = '\0';
        return name;
    }

    std::size_t page_ = 0;
    char *base_ = nullptr;
};

TEST_F(NameBeforeUnreadablePage, Of65UnterminatedBytesIsRefusedByRegisterAndAnnounce) {
    const char *name = name_at_edge(WATCHDOG_NAME_MAX + 1, false);
    auto &device = start_session();
    for (const auto &call : {run(device, [=] { return watchdog_register(name); }),
                             run(device, [=] { return watchdog_announce(name, 30); })}) {
        EXPECT_EQ(call.result, WATCHDOG_ERR_NAME);
        EXPECT_EQ(call.error, emu::errno_before_job);
        EXPECT_EQ(call.calls, std::vector<std::string>{});
        EXPECT_EQ(call.allocations, 0u);
    }
}

TEST_F(NameBeforeUnreadablePage, Of64BytesAndItsNulIsSentWhole) {
    const char *name = name_at_edge(WATCHDOG_NAME_MAX + 1, true);
    auto &device = start_session();
    const auto registered = run(device, [=] { return watchdog_register(name); });
    ASSERT_GE(registered.result, 1);
    const auto announced = run(device, [=] { return watchdog_announce(name, 0); });
    EXPECT_EQ(announced.result, WATCHDOG_OK);
    const std::string sent(name);
    EXPECT_EQ(device.driver(1).records(), std::vector<std::string>{"register " + sent});
    EXPECT_EQ(device.driver(2).records(), std::vector<std::string>{"start " + sent});
    drop(registered.result);
}

}  // namespace
}  // namespace revozavoz::test
