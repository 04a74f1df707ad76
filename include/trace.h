/* Trace service: named modules with a level, and one line to standard error per message.
 *
 * A module handle points to a 32-bit status word: bit 29 (TRACE_ENABLED) is set while the module
 * is enabled and the low 8 bits hold its level. A message of level N is wanted when the module is
 * enabled at level N or more, so testing the word directly is as good as trace_p.
 *
 * Specifications: "+module[.slave][:level]" enables a module (level 1 when none is given),
 * "-module[.slave]" disables it. They come from trace_module, from program arguments that begin
 * with "+" (handed to trace_init), and from the environment variable VELA_TRACE (blank- or
 * comma-separated, both forms). A specification for a module not installed yet is kept and
 * applied when the module is installed. Master modules start enabled at level 0 (errors only),
 * slave modules start disabled.
 */
#ifndef VELA_TRACE_H
#define VELA_TRACE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TRACE_ENABLED 0x20000000u
#define TRACE_LEVEL_MASK 0xffu

typedef volatile uint32_t *trace_handle;

/* True when output at `level` is wanted for the module. The word is read atomically: trace_module
 * may change it from another thread. */
#define TRACE_WANTED(h, level) ((h) && vela_trace_wanted_(__atomic_load_n((h), __ATOMIC_RELAXED), (level)))
static inline int vela_trace_wanted_(uint32_t word, int level) {
  return (word & TRACE_ENABLED) && (int)(word & TRACE_LEVEL_MASK) >= level;
}

/* First call of every program with main's arguments (argc, argv[, envp]); libraries call it
 * without arguments. Reads VELA_TRACE (again when it has changed) and the "+" arguments at every call with arguments. */
int trace_init(int argc, char **argv, char **envp);
#define VELA_TRACE_NARGS_(_0, _1, _2, _3, n, ...) n
#define VELA_TRACE_NARGS(...) VELA_TRACE_NARGS_(_0 __VA_OPT__(, ) __VA_ARGS__, 3, 2, 1, 0)
#define VELA_TRACE_CAT_(a, b) a##b
#define VELA_TRACE_CAT(a, b) VELA_TRACE_CAT_(a, b)
#define vela_trace_init_0() (trace_init)(0, 0, 0)
#define vela_trace_init_2(c, v) (trace_init)((c), (v), 0)
#define vela_trace_init_3(c, v, e) (trace_init)((c), (v), (e))
#define trace_init(...) VELA_TRACE_CAT(vela_trace_init_, VELA_TRACE_NARGS(__VA_ARGS__))(__VA_ARGS__)

/* Installs a module; the middle argument is always 2. A master has parent 0; a slave names its
 * master's handle. Installing a name twice under the same parent returns the same handle.
 * Handles stay valid for the life of the process. */
trace_handle trace_install_master_module(const char *name, int mode, trace_handle parent);
trace_handle trace_install_slave_module(const char *name, int mode, trace_handle master);
void trace_uninstall_module(trace_handle handle);

int trace_p(trace_handle handle, int level);

/* One message, written to standard error as one line (a newline is added when missing). */
void trace_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* Output without the line discipline: continuation lines, dumps, help texts. */
void trace_printf_pre(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* Applies one specification at once; 0, or -1 when it is malformed. */
int trace_module(const char *spec);
/* Prints every module with its state and level. */
void trace_status(void);

#ifdef __cplusplus
}
#endif

#endif
