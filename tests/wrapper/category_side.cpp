// Built twice, once as each side (CATEGORY_SIDE names the function).
#include "category_side.hpp"

#include "revozavoz.hpp"

std::error_code CATEGORY_SIDE() { return make_error_code(revozavoz::errc::bad_timeout); }
