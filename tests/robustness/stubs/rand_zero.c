// Every draw 0: no delay anywhere, and every condition wait returns at once.
// Lets thread churn run at full speed, also under valgrind.
void srand(unsigned int seed) { (void)seed; }
int rand(void) { return 0; }
