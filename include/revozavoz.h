/* revozavoz: client library of the ZAZ system watchdog behind /dev/watchdog.
 *
 * Every operation returns at once with a result code: 0 or a positive value
 * on success, one of the five negative codes below on failure. Nothing is
 * kept between calls; a registration is the open descriptor behind its
 * client handle (descriptor plus one). After a failure errno holds what the
 * failing system call left, or ENODEV when no usable device node exists;
 * argument errors leave errno untouched.
 *
 * All operations are async-signal-safe, take no lock and allocate nothing.
 */
#ifndef REVOZAVOZ_H
#define REVOZAVOZ_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define WATCHDOG_OK 0
#define WATCHDOG_ERR_OPEN (-1)    /* the node passed its tests but would not open */
#define WATCHDOG_ERR_BADFD (-2)   /* bad handle, EBADF, or no usable device node */
#define WATCHDOG_ERR_TIMEOUT (-3) /* a timeout or start-up number out of range */
#define WATCHDOG_ERR_MISC (-4)    /* a read or write failed with another errno */
#define WATCHDOG_ERR_NAME (-5)    /* null name or longer than WATCHDOG_NAME_MAX */

/* Longest client name in bytes, not counting the terminating NUL. */
#define WATCHDOG_NAME_MAX 64

/* Message of any code; never null, constant, valid while the library is
 * loaded. 0 and above: "No error."; below -5: "Unknown error.". */
const char *watchdog_strerror(int32_t code);

/* Reports the start of an initialisation phase ("init-start N").
 * 0; -1 open failed; -2 no usable node or EBADF; -3 number < 0; -4 write failed. */
int32_t watchdog_init_start(int32_t number);

/* Reports the end of an initialisation phase ("init-done").
 * 0; -1 open failed; -2 no usable node or EBADF; -4 write failed. */
int32_t watchdog_init_done(void);

/* Registers under name (0 to WATCHDOG_NAME_MAX bytes, sent unchanged).
 * A client handle (1 or more; its descriptor is close-on-exec and blocking);
 * -1 open failed; -2 no usable node or EBADF; -4 write failed; -5 bad name.
 * No descriptor is left open on failure. */
int32_t watchdog_register(const char *name);

/* The descriptor behind a handle: handle minus one, never checked (for poll
 * or epoll loops). Negative for every handle below 1; INT32_MIN for INT32_MIN. */
int32_t watchdog_get_fd(int32_t handle);

/* Writes "release" and closes the descriptor.
 * 0; -2 handle < 1 or EBADF; -4 write failed (the registration stays open). */
int32_t watchdog_release(int32_t handle);

/* Sets the timeout ("timeout N"), in the driver's unit.
 * 0; -2 handle < 1 or EBADF; -3 timeout < 1; -4 write failed. */
int32_t watchdog_settimeout(int32_t handle, int32_t timeout);

/* Triggers the watchdog ("trigger"): one system call.
 * 0; -2 handle < 1 or EBADF; -4 write failed (EAGAIN after watchdog_poll). */
int32_t watchdog_trigger(int32_t handle);

/* Announces a client ("start NAME", then "timeout N" when timeout > 0) over a
 * connection of its own that is closed before the call returns.
 * 0 once the start command is written; -1 open failed; -2 no usable node or
 * EBADF; -3 timeout < 0; -4 write failed; -5 bad name. */
int32_t watchdog_announce(const char *name, int32_t timeout);

/* Blocks until the device has an event and consumes one byte; leaves the
 * descriptor blocking. 1; -2 handle < 1 or EBADF; -4 read failed (EINTR). */
int32_t watchdog_wait(int32_t handle);

/* Consumes one pending event byte without blocking; leaves the descriptor
 * non-blocking. 1 event taken; 0 none pending; -2 handle < 1 or EBADF;
 * -4 read failed. */
int32_t watchdog_poll(int32_t handle);

#ifdef __cplusplus
}
#endif

#endif
