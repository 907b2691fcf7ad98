// Every draw the largest: the coin never comes up, so every condition wait
// takes the real path (and every delay is the longest).
#include <stdlib.h>
void srand(unsigned int seed) { (void)seed; }
int rand(void) { return RAND_MAX; }
