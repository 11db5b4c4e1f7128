// SPDX-License-Identifier: MIT
#include "screen/internal.h"

#ifdef KESTRO_CURSES_LIBRARY
#include <dlfcn.h>

#include <cstdio>
#endif

namespace kestro {

CursesLibrary CursesLock::library_;
WINDOW* standard_screen = nullptr;

namespace {

char load_error[256];

}  // namespace

// Either way the table is filled under the lock, as it is used, though no second thread exists
// yet: the lock is the only way to it.

#ifdef KESTRO_CURSES_LIBRARY

int curses_load() {
    CursesLock lock;
    CursesLibrary& table = CursesLock::library_;
    // Opened by its fixed name, from the loader's own search path, never from a path the
    // command line or the device could give.
    void* library = dlopen(KESTRO_CURSES_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::snprintf(load_error, sizeof load_error, "%s", dlerror());
        return -1;
    }
    void* symbol;
#define KESTRO_CURSES_LOAD(name)                                                                 \
    if ((symbol = dlsym(library, #name)) == nullptr) {                                           \
        std::snprintf(load_error, sizeof load_error, "%s: no %s", KESTRO_CURSES_LIBRARY, #name); \
        dlclose(library);                                                                        \
        return -1;                                                                               \
    }                                                                                            \
    table.name = reinterpret_cast<decltype(table.name)>(symbol);
    KESTRO_CURSES_CALLS(KESTRO_CURSES_LOAD)
    KESTRO_CURSES_LOAD(cur_term)
#undef KESTRO_CURSES_LOAD
    return 0;
}

#else

int curses_load() {
    CursesLock lock;
    CursesLibrary& table = CursesLock::library_;
#define KESTRO_CURSES_LINK(name) table.name = &::name;
    KESTRO_CURSES_CALLS(KESTRO_CURSES_LINK)
    KESTRO_CURSES_LINK(cur_term)
#undef KESTRO_CURSES_LINK
    return 0;
}

#endif

const char* curses_load_error() {
    return load_error;
}

}  // namespace kestro
