// The same error code made inside two shared objects that were built with
// hidden visibility, as a program's plugins or libraries often are.
#pragma once

#include <system_error>

__attribute__((visibility("default"))) std::error_code first_side_timeout_code();
__attribute__((visibility("default"))) std::error_code second_side_timeout_code();
