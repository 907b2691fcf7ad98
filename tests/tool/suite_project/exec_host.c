/* The test program of this project: the main build's host HOST, run in
 * its place with our arguments. */
#include <stdio.h>
#include <unistd.h>

int main(int argc, char** argv) {
  (void)argc;
  argv[0] = (char*)HOST;
  execv(HOST, argv);
  perror(HOST);
  return 127;
}
