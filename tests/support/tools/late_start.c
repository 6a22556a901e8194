// A preload library that makes every thread start 300 ms late, for runs of the
// tests that must not depend on how soon a thread begins or how soon its
// creator goes on (docs/testing.md). Built twice:
//   late_thread.so   each new thread waits 300 ms before its start routine runs;
//   late_creator.so  the caller of pthread_create waits 300 ms after the thread
//                    is made, before it goes on.
// Either is loaded with LD_PRELOAD=/absolute/path/late_thread.so; it reaches
// every process started beneath (the shell, Python), so it is built without the
// sanitizers.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

typedef int (*CreateFn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

static const long kDelayNs = 300L * 1000 * 1000;

// Waits kDelayNs, whatever signals arrive meanwhile.
static void waitDelay(void)
{
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_nsec += kDelayNs;
    until.tv_sec += until.tv_nsec / 1000000000L;
    until.tv_nsec %= 1000000000L;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, NULL) == EINTR) { }
}

static CreateFn realCreate(void)
{
    static CreateFn real;
    CreateFn f = __atomic_load_n(&real, __ATOMIC_ACQUIRE);
    if (!f) {
        f = (CreateFn)dlsym(RTLD_NEXT, "pthread_create");
        if (!f) {
            static const char msg[] = "late_start: pthread_create not found after the preload library\n";
            (void)!write(2, msg, sizeof msg - 1);
            abort();
        }
        __atomic_store_n(&real, f, __ATOMIC_RELEASE);
    }
    return f;
}

#if defined(LATE_THREAD)

struct Start {
    void* (*routine)(void*);
    void* arg;
};

static void* lateStart(void* p)
{
    struct Start s = *(struct Start*)p;
    free(p);
    waitDelay();
    return s.routine(s.arg);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*), void* arg)
{
    struct Start* s = malloc(sizeof *s);
    if (!s) return EAGAIN;
    s->routine = routine;
    s->arg = arg;
    const int rc = realCreate()(thread, attr, lateStart, s);
    if (rc != 0) free(s);
    return rc;
}

#elif defined(LATE_CREATOR)

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*), void* arg)
{
    const int rc = realCreate()(thread, attr, routine, arg);
    if (rc == 0) waitDelay();
    return rc;
}

#else
#error "build with LATE_THREAD or LATE_CREATOR"
#endif
