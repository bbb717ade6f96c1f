// Shared by the emulator's tests: every test needs a usable emulator.
#pragma once

#include "emulator/session.hpp"
#include "emulator/testing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace emulator = revozavoz::emulator;

class EmulatorTest : public testing::Test {
protected:
    void SetUp() override { REVOZAVOZ_REQUIRE_EMULATOR(); }
};

template <class Param>
class EmulatorTableTest : public testing::TestWithParam<Param> {
protected:
    void SetUp() override { REVOZAVOZ_REQUIRE_EMULATOR(); }
};
