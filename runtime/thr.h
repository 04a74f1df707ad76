/* libthr: a registry of a process's worker threads, cancelled from one manager thread.
 *
 * A thread that wants to stop itself or another thread hands a cancel request to the manager
 * instead of calling pthread_cancel itself, so a thread can cancel itself safely and
 * thr_manager_stop can cancel every registered thread at once.
 *
 * Start-up handshake: thr_create starts the new thread with a start-up record as its argument.
 * The thread's routine calls thr_confirm(record, ok) first thing; it gets the user's argument
 * back, and the creator learns whether the thread initialised. Only confirmed threads are
 * registered.
 *
 *   static void *worker(void *startup) {
 *     struct job *job = thr_confirm(startup, 1);
 *     ...
 *   }
 *   thr_manager();
 *   pthread_t t;
 *   if (thr_create(&t, NULL, worker, job)) ...
 *
 * A registered thread must either be cancelled through the library or take itself out with
 * thr_del before it ends. Misuse (any of thr_add, thr_del, thr_cancel, thr_confirm without a
 * running manager) ends the process with status 1 through thr_panic.
 */
#ifndef VELA_THR_H
#define VELA_THR_H

#include <pthread.h>
#include <semaphore.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Start-up record: lives on the creator's stack for the duration of thr_create. */
typedef struct thr_startup {
  sem_t sem;  /* posted by thr_confirm */
  int ok;     /* the new thread's verdict */
  void *arg;  /* the user's argument */
} thr_startup;

/* Starts the manager thread: 1, or 0 when one is already running. */
int thr_manager(void);
/* Cancels every registered thread, then the manager; returns once the manager has ended. */
void thr_manager_stop(void);

/* 1 when the thread was created and confirmed ok (it is then registered), else 0. The routine
 * receives the start-up record and must call thr_confirm with it. */
int thr_create(pthread_t *thread_out, const pthread_attr_t *attributes,
               void *(*start_routine)(void *), void *user_arg);
/* Called by a thread started with thr_create, first thing: ok 1 when it is ready, 0 when it
 * failed. Returns the user's argument. */
void *thr_confirm(void *startup_record, int ok);

void thr_add(pthread_t thread);
void thr_del(pthread_t thread);
/* Returns once the manager has taken the request; the thread is cancelled when registered. */
void thr_cancel(pthread_t thread);
void thr_cancel_self(void);
/* Blocks the caller until it is cancelled. */
void thr_wait_for_cancel(void);
void thr_dump(const char *title);

/* Trace "name: pid: message"; returns the length of the traced text. */
int thr_warning(const char *name, const char *format, ...) __attribute__((format(printf, 2, 3)));
/* The same, then ends the process with status 1. */
void thr_panic(const char *name, const char *format, ...)
    __attribute__((format(printf, 2, 3), noreturn));

void libthr_trace_init(void);

#ifdef __cplusplus
}
#endif

#endif
