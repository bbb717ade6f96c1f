// The simulator's own one-line messages, apart from the event log.
#pragma once

#include <cstdio>
#include <string>

namespace revozavoz::sim {

inline void say(const std::string &message) { std::fprintf(stderr, "revozavoz-sim: %s\n", message.c_str()); }

}  // namespace revozavoz::sim
