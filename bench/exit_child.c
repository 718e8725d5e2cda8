/* The smallest child a benchmark can start: no C library, no start-up code,
 * no dynamic loader; its first instructions end it with status 0. What a row
 * that starts it measures is the cost of making the child and waiting for
 * it, and nothing of the program. */
#if defined(__x86_64__)
__attribute__((naked, noreturn)) void _start(void) {
    __asm__ volatile("mov $231, %eax\n\t" /* exit_group */
                     "xor %edi, %edi\n\t"
                     "syscall\n\t"
                     "hlt");
}
#else
int main(void) { return 0; }
#endif
