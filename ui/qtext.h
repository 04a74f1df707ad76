/* Query rendering: turns a daemon's answer to "query" into JavaScript objects or an HTML page.
 *
 * A daemon answers "query" with a "get" value that nests key=value levels (for the supervisor:
 * "parameters" -> "daemons" -> daemon -> parameter -> value) and lists of names each ending in
 * ",". This library walks that structure. In JavaScript mode it builds a tree of objects below
 * "velabox.<target>" with a getter for every leaf that calls the page's own __genGetFunction; in
 * HTML mode it writes a page of links (query links back to "<target>.cgi") and values. In
 * JavaScript mode it can follow every list: it queries the daemon for each name and renders that
 * answer too.
 *
 * The caller opens its own channel, sends the first query (cmd=query, from=<own channel>,
 * get=parameters) to the daemon, fills a query_context and calls parse_query. All output goes
 * through the context's output function, one piece at a time; every inserted value is escaped
 * for where it lands (JavaScript string literal, HTML text, HTML attribute, URL).
 *
 * Single-threaded: out_buf is one shared buffer.
 */
#ifndef VELA_QTEXT_H
#define VELA_QTEXT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QTEXT_CHANNEL_SIZE 100
/* Each piece of output is formatted here before it is handed to the output function. */
#define QTEXT_OUT_SIZE 6144
/* Size of the path and query link buffers, and the largest answer read from the daemon. */
#define QTEXT_PATH_SIZE 3072
#define QTEXT_MSG_SIZE 3072
/* Longest query path a getter passes to __genGetFunction (characters). */
#define QTEXT_QUERY_PATH_MAX 199
/* How long one answer is waited for. */
#define QTEXT_ANSWER_TIMEOUT_S 5
/* Attempts and pause for a follow-up query the daemon does not take. */
#define QTEXT_SEND_ATTEMPTS 6
#define QTEXT_SEND_PAUSE_MS 100
/* Followed lists nested deeper than this are not followed further (a daemon whose answers
 * keep naming new lists cannot make the renderer recurse without end). */
#define QTEXT_FOLLOW_DEPTH_MAX 16

#define QTEXT_MODE_JS 1

typedef struct query_context {
  char own_channel[QTEXT_CHANNEL_SIZE]; /* answers arrive here; follow-up queries name it */
  char target[QTEXT_CHANNEL_SIZE];      /* the daemon's channel; names the object and the page */
  int32_t descriptor;                   /* own channel's descriptor from ipc_init; <= 0 is fatal */
  int32_t mode;                         /* QTEXT_MODE_JS = JavaScript, any other value = HTML */
  void (*output)(const char *text);     /* receives every piece of output */
  int32_t follow;                       /* JavaScript only: 1 = query and render every list item */
} query_context;

extern char out_buf[QTEXT_OUT_SIZE];

/* Entry point: prologue, one answer, epilogue. 0, or -1 when nothing could be rendered. */
int parse_query(query_context *ctx);

/* Waits up to QTEXT_ANSWER_TIMEOUT_S for one answer on the own channel and renders its "get"
 * value. 0 when something was rendered, -1 otherwise. */
int handle_answer(query_context *ctx, char *href, int hrefsize, char *path, int pathsize);

/* Renders `text` as node ("name=value"), list ("a,b,") or leaf. */
int parse_string(query_context *ctx, const char *text, char *href, int hrefsize, char *path,
                 int pathsize);

int js_init(query_context *ctx);
int js_node(query_context *ctx, const char *name, const char *value, char *href, int hrefsize,
            char *path, int pathsize);
int js_list(query_context *ctx, const char *list, char *href, int hrefsize, char *path,
            int pathsize);
int js_leaf(query_context *ctx, const char *value, char *path, int pathsize);
int js_end(query_context *ctx);

int html_init(query_context *ctx);
int html_node(query_context *ctx, const char *name, const char *value, char *href, int hrefsize,
              char *path, int pathsize);
int html_list(query_context *ctx, const char *list, char *href, int hrefsize, char *path,
              int pathsize);
int html_leaf(query_context *ctx, const char *value);
int html_end(query_context *ctx);

#ifdef __cplusplus
}
#endif

#endif
