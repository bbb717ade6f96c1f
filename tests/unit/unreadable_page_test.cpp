// An overlong name that is not NUL-terminated and ends where memory becomes
// unreadable: the name check must stop after WATCHDOG_NAME_MAX + 1 bytes.
#include "observed_call.hpp"
#include "revozavoz.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace revozavoz::test {
namespace {

class name_before_unreadable_page : public ::testing::Test {
protected:
    void SetUp() override {
        page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        void *mapping = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(mapping, MAP_FAILED);
        base_ = static_cast<char *>(mapping);
        ASSERT_EQ(mprotect(base_ + page_, page_, PROT_NONE), 0);
        name_ = base_ + page_ - (WATCHDOG_NAME_MAX + 1);
        std::memset(name_, 'n', WATCHDOG_NAME_MAX + 1);
    }
    void TearDown() override {
        if (base_ != nullptr) munmap(base_, 2 * page_);
    }

    std::size_t page_ = 0;
    char *base_ = nullptr;
    char *name_ = nullptr;  // 65 bytes, no NUL, the unreadable page right after
};

TEST_F(name_before_unreadable_page, is_refused_by_register) {
    const auto call = observe([&] { return watchdog_register(name_); });
    EXPECT_EQ(call.result, WATCHDOG_ERR_NAME);
    EXPECT_EQ(call.error, errno_sentinel);
}

TEST_F(name_before_unreadable_page, is_refused_by_announce) {
    const auto call = observe([&] { return watchdog_announce(name_, 30); });
    EXPECT_EQ(call.result, WATCHDOG_ERR_NAME);
    EXPECT_EQ(call.error, errno_sentinel);
}

}  // namespace
}  // namespace revozavoz::test
