/*
 * Builds the lines that the tool prints on stderr. describe_failure() joins the library's message
 * to a cause that cause_of() picks by result code, and report_failure() prints it. errno arrives
 * as a parameter, so the caller has to save it before anything else can change it.
 */
#include "failure_report.hpp"

#include "common/names.hpp"
#include "revozavoz.h"
#include "revozavoz/device_facts.hpp"

#include <cerrno>
#include <cstdio>

namespace revozavoz::cli {

namespace {

std::string cause_of(std::int32_t code, int error_number) {
    switch (code) {
    case WATCHDOG_ERR_OPEN:
        return std::string("cannot open ") + device_path + ": " + tools::errno_message(error_number);
    case WATCHDOG_ERR_BADFD:
        // The library says ENODEV for a node that is missing or unsuitable.
        if (error_number == ENODEV) return std::string("no usable device node at ") + device_path;
        // Other errors come from the system call itself.
        return tools::errno_message(error_number);
    case WATCHDOG_ERR_MISC: return tools::errno_message(error_number);
    default:
        // Argument refusals leave errno alone; there is no further cause.
        return "refused before the device was touched";
    }
}

}  // namespace

std::string describe_failure(std::string_view operation, std::int32_t code, int error_number) {
    return "revozavoz: " + std::string(operation) + ": " + watchdog_strerror(code) + " (" +
           cause_of(code, error_number) + ")";
}

void report_failure(std::string_view operation, std::int32_t code, int error_number) {
    const std::string line = describe_failure(operation, code, error_number);
    // Passed as an argument, so a percent sign in it is not read as a format.
    std::fprintf(stderr, "%s\n", line.c_str());
}

void report(std::string_view context, std::string_view text) {
    // A string_view need not end in NUL, hence the explicit lengths.
    std::fprintf(stderr, "revozavoz: %.*s: %.*s\n", static_cast<int>(context.size()), context.data(),
                 static_cast<int>(text.size()), text.data());
}

}  // namespace revozavoz::cli
