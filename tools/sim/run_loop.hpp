// Runs the program under the emulated device until it and every descendant
// have gone; returns the simulator's exit status.
#pragma once

#include "options.hpp"

namespace revozavoz::sim {

int run_simulator(const options &options);

}  // namespace revozavoz::sim
