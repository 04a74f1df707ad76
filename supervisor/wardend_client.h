/* Client side of the supervisor: a daemon asks wardend to watch it (ping it, check its memory,
 * restart or kill it when it misbehaves) or to forget it. */
#ifndef VELA_WARDEND_CLIENT_H
#define VELA_WARDEND_CLIENT_H

#ifdef __cplusplus
extern "C" {
#endif

/* Registers the calling process (its pid) under `channel`, the caller's own message channel,
 * where wardend sends its pings and restart requests. With memnow >= 100 the memory limit is
 * memnow percent of the process's present virtual size; below 100 no limit is set.
 * Tries up to 5 times, one second apart, while wardend cannot be reached.
 * Returns the result of the last send: -1 when every attempt failed. */
int watch_me(const char *channel, int memnow);

/* Asks wardend to forget the daemon registered under `channel`; retries as watch_me. */
int ignore_me(const char *channel);

#ifdef __cplusplus
}
#endif

#endif
