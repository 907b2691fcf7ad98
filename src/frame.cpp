// glibc facts relied on here:
// - dlsym(RTLD_NEXT, name) searches the objects loaded after the one that
//   contains the caller, so it must be called from this library's own code.
// - Every dlsym, dlvsym and dlerror call first discards the thread's pending
//   error message, so the dlerror after a lookup reports that lookup alone
//   (and clears any message the host had not collected yet).
// - dlsym takes the dynamic linker's recursive lock.
#include "frame.h"

#include <stdio.h>
#include <stdlib.h>

#include "object_walk.h"

namespace tulve {

__thread bool inside_library [[gnu::tls_model("initial-exec")]] = false;

namespace {

constexpr const char* compatibility_condition_version = "GLIBC_2.2.5";
constexpr const char* current_condition_version = "GLIBC_2.3.2";

}  // namespace

// dlvsym skips an unversioned definition in an object that has version
// information, so asking for GLIBC_2.3.2 outright would step over another
// interposer loaded after us. The next definition by name is therefore kept
// unless it is the threads library's compatibility version itself, which is
// then exchanged for the current one.
void* request_current_condition_symbol(const char* name) {
  void* const compatibility = dlvsym(RTLD_NEXT, name, compatibility_condition_version);
  void* const by_name = dlsym(RTLD_NEXT, name);
  if (by_name == nullptr || by_name != compatibility) return by_name;
  void* const current = dlvsym(RTLD_NEXT, name, current_condition_version);
  // Without a current version, repeat the plain lookup so that no error
  // message from dlvsym is left pending.
  return current != nullptr ? current : dlsym(RTLD_NEXT, name);
}

namespace {

// An ordinary exit: the host's exit handlers run as host code again.
[[noreturn]] void exit_with_failure() {
  inside_library = false;
  exit(1);
}

}  // namespace

void exit_on_lookup_error(const char* message) {
  fputs(message, stderr);
  exit_with_failure();
}

// Never dlsym here: see object_walk.h. A lookup failure, as on any path,
// ends the process.
void* next_definition_for_reentered_call(next_definition& next) {
  if (void* found = __atomic_load_n(&next.last_found, __ATOMIC_RELAXED)) return found;
  void* const found = find_in_later_objects(next.name);
  if (found == nullptr) {
    fprintf(stderr, "pthreads-tulve: no definition of %s after the library\n", next.name);
    exit_with_failure();
  }
  remember(next, found);
  return found;
}

}  // namespace tulve
