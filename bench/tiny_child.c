/* The program that every child-process benchmark starts: it does nothing, so
 * what is measured is the cost of starting and waiting for a child. */
int main(void) { return 0; }
