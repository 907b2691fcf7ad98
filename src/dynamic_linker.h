// The dynamic linker's interface, imported at versions that every glibc
// since 2.2.5 has. Included by every file that looks a symbol up.
#pragma once

#include <dlfcn.h>

// glibc 2.34 moved dlsym, dlvsym and dlerror from libdl into libc and gave
// them a new default version, GLIBC_2.34; an object linked there imports
// that version and an older dynamic linker refuses to load it. Their first
// x86-64 version, GLIBC_2.2.5, is defined by libdl.so.2 before 2.34 and kept
// by libc.so.6 from then on as a compatibility version of the same function.
// The dynamic linker matches a symbol version by its name in whichever
// loaded object defines it, so importing GLIBC_2.2.5 binds on either glibc,
// as long as libdl.so.2 is loaded: it is among our NEEDED entries (see
// CMakeLists.txt). Each object file that calls them needs these lines.
__asm__(".symver dlsym, dlsym@GLIBC_2.2.5");
__asm__(".symver dlvsym, dlvsym@GLIBC_2.2.5");
__asm__(".symver dlerror, dlerror@GLIBC_2.2.5");
