// A symbol lookup that calls none of the dynamic linker's lookup functions.
#pragma once

namespace tulve {

// The first definition of `name` in the objects loaded after this library,
// at its default version; null when there is none.
//
// dlsym cannot serve a call that arrives while its own thread is inside the
// library: before glibc 2.34 the first dlsym of every thread allocates its
// error buffer, an allocator preloaded beside us takes an interposed lock
// inside that allocation, and looking that lock up with dlsym would allocate
// again, without end. This walks the loaded objects' symbol tables instead.
void* find_in_later_objects(const char* name);

}  // namespace tulve
