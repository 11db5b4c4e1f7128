// SPDX-License-Identifier: MIT
#include "screen/curses_library.h"

#ifdef KESTRO_CURSES_LIBRARY
#include <dlfcn.h>

#include <cstdio>
#endif

#include "screen/screen.h"

namespace kestro {

CursesLibrary curses;
WINDOW* standard_screen = nullptr;

namespace {

char load_error[256];

}  // namespace

#ifdef KESTRO_CURSES_LIBRARY

int curses_load() {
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
    curses.name = reinterpret_cast<decltype(curses.name)>(symbol);
    KESTRO_CURSES_CALLS(KESTRO_CURSES_LOAD)
    KESTRO_CURSES_LOAD(cur_term)
#undef KESTRO_CURSES_LOAD
    return 0;
}

#else

int curses_load() {
#define KESTRO_CURSES_LINK(name) curses.name = &::name;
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
