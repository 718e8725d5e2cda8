/* Uses a service that needs no platform, so it runs on any desk. */
#include <lcutil/lcutil.h>
#include <stdio.h>

int main(void) {
    sw_ver_t a, b;
    if (parse_sw_ver("4.0(1a)", &a) != 0 || parse_sw_ver("4.0(2)", &b) != 0) return 1;
    printf("%d\n", compare_sw_ver(&a, &b) < 0);
    return 0;
}
