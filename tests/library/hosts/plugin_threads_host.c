// Not linked with the threads library: it reaches threads only through the
// plugin named by argv[1], which it dlopen()s. Before glibc 2.34 the threads
// library then arrives after startup, in the plugin's own scope, where
// dlsym(RTLD_NEXT, ...) from a preloaded library does not look.
#include <dlfcn.h>
#include <stdio.h>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  void* const plugin = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (plugin == NULL) {
    fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  int (*const run_thread)(void) = (int (*)(void))dlsym(plugin, "plugin_run_thread");
  if (run_thread == NULL) {
    fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  printf("plugin returned %d\n", run_thread());
  return 0;
}
