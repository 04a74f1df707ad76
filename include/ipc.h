/* Message service: named channels carrying short key=value text messages.
 *
 * A channel is a Unix datagram socket named after the channel in the directory given by
 * VELA_IPC_DIR (default "/var/run/vela"). Its owner binds it with ipc_init and receives on it;
 * any process may send to it. Messages are NUL-terminated text of key=value pairs joined by "&",
 * built with cmd_arg_nput and read with cmd_arg_nget. Values are percent-encoded ("%", "&", "="
 * and bytes below 0x20), so a value may itself be a whole message, nested to any depth.
 */
#ifndef VELA_IPC_H
#define VELA_IPC_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Largest message the service carries, terminating NUL included. Longer ones are refused. */
#define IPC_MSG_MAX 4096
/* Size of the reply buffer that ipc_rpc_call_timeout fills. */
#define IPC_REPLY_MAX 3000
/* Longest channel name. */
#define IPC_CHANNEL_MAX 52
/* How long a send waits for room in a full receiver queue before it gives up: command-line
 * senders (the default), and daemons (see ipc_set_send_wait). */
#define IPC_SEND_TIMEOUT_MS 1000
#define IPC_DAEMON_SEND_WAIT_MS 5

/* Opens `channel` for receiving: a descriptor usable in select (never 0, 1 or 2), or -1. A
 * socket file left by a crashed owner is taken over; a channel owned by a live process is
 * refused. */
int ipc_init(const char *channel);

/* Reads one whole message of `channel` into `buffer` (at most `size` bytes, NUL included).
 * Blocks until one arrives. A message that does not fit is consumed and reported with -1
 * (errno EMSGSIZE); nothing is ever cut. Returns the text length, or -1. */
int ipc_nrecv_msg(const char *channel, char *buffer, int size);

/* Delivers `text` to `channel`. -1 at once when nobody owns the channel, after the send wait
 * (IPC_SEND_TIMEOUT_MS unless set with ipc_set_send_wait) when its queue stays full, or when the text is longer than the service
 * carries. Returns the number of bytes sent otherwise. */
int ipc_send_msg(const char *channel, const char *text);

/* Sets how long the sends of this process wait for room in a full receiver queue (ms) and
 * returns the previous value. Daemons set IPC_DAEMON_SEND_WAIT_MS so that a peer that does not
 * read never holds up their loop; with a wait below IPC_SEND_TIMEOUT_MS a channel whose queue
 * stayed full since a send gave up is given up at once, until it takes a message again. */
int ipc_set_send_wait(int ms);

/* Closes a channel opened by ipc_init in this process and removes its socket file. */
int ipc_close(const char *channel);

/* Sends `request` to `channel` with "from" set to a private reply channel (replacing any "from"
 * the request had) and waits up to `seconds` for the reply, copied into `reply`, which must hold
 * IPC_REPLY_MAX bytes. Returns the reply length, or -1 on failure or time-out. */
int ipc_rpc_call_timeout(const char *channel, const char *request, char *reply, int seconds);

/* As ipc_rpc_call_timeout with an explicit reply buffer size. */
int ipc_rpc_call_ntimeout(const char *channel, const char *request, char *reply, int reply_size,
                          int seconds);

/* Copies the decoded value of `key` in `message` into `out` (NUL-terminated, at most `outsize`
 * bytes). The key is found at the start of the text or after "&" or "?". Returns the value's
 * length when present (0 for an empty value), 0 when absent, -1 when the value does not fit or
 * an argument is missing (then `out` holds ""). */
int cmd_arg_nget(const char *key, const char *message, char *out, int outsize);

/* Appends key=value (value percent-encoded) to the message in `buffer`, preceded by "&" unless
 * the buffer is empty. Returns 0, or -1 when it does not fit in `size` bytes (the buffer is then
 * left unchanged). */
int cmd_arg_nput(const char *key, const char *value, char *buffer, int size);

#ifdef __cplusplus
}
#endif

#endif
