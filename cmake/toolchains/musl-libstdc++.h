// SPDX-License-Identifier: MIT
// Debian's cross g++ ships libstdc++'s headers configured for glibc. These are the few glibc
// names they use; kestro uses none of what needs them, and a call to one would not link.
#pragma once

#define __GLIBC_PREREQ(major, minor) 0

#include <locale.h>
#include <pthread.h>
#include <time.h>

typedef locale_t __locale_t;

#ifdef __cplusplus
extern "C" {
#endif
int pthread_cond_clockwait(pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*);
#ifdef __cplusplus
}
#endif
