// SPDX-License-Identifier: MIT
// The build machine's libstdc++ headers are configured for glibc. These are the glibc names
// they use that uClibc-ng, configured without locales, lacks; kestro uses none of them, and a
// call to one would not link.
#pragma once

#ifdef __cplusplus
// Before any header: the C library's own headers bring in libstdc++'s <cstdlib>.
extern "C" {
int at_quick_exit(void (*)(void)) noexcept;
[[noreturn]] void quick_exit(int) noexcept;
char* tmpnam(char*) noexcept;
}

#include <pthread.h>
#include <time.h>

// Opaque: without locale support uClibc-ng has no locale type.
typedef struct __kestro_no_locale* __locale_t;

extern "C" {
int pthread_cond_clockwait(pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*);
int timespec_get(struct timespec*, int) noexcept;
}
#endif
