// Named threads.
//
// platform_thread_create() starts entry(arg) on a new thread that carries
// `name` (up to PLATFORM_THREAD_NAME_MAX characters kept; the system thread
// name gets the first 15). A thread is joinable (platform_thread_join answers
// the entry's return value and frees the record) or, when created detached,
// frees itself when the entry returns. Live threads are kept in a registry
// so tests can ask whether a thread of some name runs.
//
// Fault injection: the fault point "thread.create" (fault_point.h) fails a
// creation with its error before anything is made.
#pragma once

#include <cstddef>

#define PLATFORM_THREAD_NAME_MAX 39

struct platform_thread;

// Answers 0 and stores the thread in *out (when out is not NULL), or a
// negative errno. A detached thread's record must not be used by the caller.
int platform_thread_create(platform_thread **out, int (*entry)(void *), void *arg, const char *name, int detached);
// Waits for a joinable thread; answers the entry's return value.
int platform_thread_join(platform_thread *t);

// Name of the calling thread: the name it was created with, the one set with
// platform_thread_set_name, or "" for an unnamed thread.
const char *platform_thread_name(void);
void platform_thread_set_name(const char *name);
const char *platform_thread_name_of(const platform_thread *t);

// Number of live threads carrying exactly this name.
int platform_thread_count_named(const char *name);
// Number of live threads created by platform_thread_create.
int platform_thread_count(void);
// Copies up to `max` names of live threads into names[] (each buffer of
// PLATFORM_THREAD_NAME_MAX + 1 bytes); answers the number of live threads.
int platform_thread_list(char (*names)[PLATFORM_THREAD_NAME_MAX + 1], int max);

void platform_thread_yield(void);
