/*
 * Denies each listed device in a v1 devices cgroup, then reads the cgroup's remaining entries back
 * to check that none still covers one of them. The second step is needed because a deny can be
 * written successfully and yet leave a wider entry standing. The first failure throws, and denials
 * already written stay in place.
 */
#include "devices_cgroup.hpp"

#include "kernel_files.hpp"

#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace revozavoz::emulator {

namespace {

std::string denied_text(const denied_device &d) {
    // Gives "c 10:130 rwm" for a single device and, without a minor, a form such as "c 250:* rwm"
    // for the whole major.
    return "c " + std::to_string(d.major) + ":" + (d.minor ? std::to_string(*d.minor) : "*") + " rwm";
}

}  // namespace

void deny_in_devices_cgroup(const std::string &directory, const std::vector<denied_device> &denied) {
    const std::string deny = directory + "/devices.deny";
    for (const denied_device &d : denied) {
        if (!write_text(deny.c_str(), denied_text(d))) throw std::runtime_error(failure("denying " + denied_text(d)));
    }
    // Below a cgroup that allows only what it lists, a deny removes an
    // entry of exactly that text: a wider one would still let it through.
    std::istringstream allowed(read_text(directory + "/devices.list"));
    for (std::string line; std::getline(allowed, line);) {
        // This line means that everything is allowed except what was denied, so the denials above
        // hold and there is no list of entries to check.
        if (line == "a *:* rwm") break;
        char type = 0;
        char numbers[64] = {}, access[8] = {};
        if (std::sscanf(line.c_str(), "%c %63s %7s", &type, numbers, access) != 3) continue;
        if (type != 'c' && type != 'a') continue;
        if (std::strpbrk(access, "rw") == nullptr) continue;
        const std::string number(numbers);
        const std::string major = number.substr(0, number.find(':')), minor = number.substr(number.find(':') + 1);
        for (const denied_device &d : denied) {
            const bool major_matches = major == "*" || major == std::to_string(d.major);
            // A left-over "c 10:* rwm" matches a denied 10:130 through its "*". A denied whole
            // major matches an entry for any one of its minors, as that entry would let part of it
            // through.
            const bool minor_matches = minor == "*" || !d.minor || minor == std::to_string(*d.minor);
            if (major_matches && minor_matches)
                throw std::runtime_error("the cgroup above allows " + line + ", which covers " + denied_text(d));
        }
    }
}

}  // namespace revozavoz::emulator
