/* Ways a program can open the watchdog node at /dev/watchdog, by name.
 * Each returns what the open returned (errno set on -1); the links a route
 * goes through are made in dir, an empty directory of the caller's. */
#ifndef REVOZAVOZ_TEST_ROUTES_H
#define REVOZAVOZ_TEST_ROUTES_H

#ifdef __cplusplus
extern "C" {
#endif

struct route {
    const char *name;
    int (*open)(const char *dir);
};

extern const struct route routes[];
extern const unsigned route_count;

/* The route called name, or NULL. */
const struct route *route_named(const char *name);

#ifdef __cplusplus
}
#endif

#endif
