// The status the emulated node reports, and how an open of it ends.
#pragma once

#include "emulator/device.hpp"

#include <fcntl.h>
#include <sys/stat.h>

namespace revozavoz::emulator {

// 0 and the status of the node (or of what the link leads to, when
// follow), or the errno of the query (ENOENT for a missing node).
int fake_stat(const node_status &node, bool follow, struct stat &out);

// The same as statx fills it: stx_mask names exactly the fields set.
int fake_statx(const node_status &node, bool follow, struct statx &out);

// 0 when an open with these flags reaches the driver, else the errno the
// filesystem gives before any driver is asked (ENOENT, EISDIR, ELOOP...).
int open_precheck(const node_status &node, int flags);

}  // namespace revozavoz::emulator
