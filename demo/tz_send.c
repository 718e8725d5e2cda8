/* tz-send: the desk's sender of the card's time-zone message (opcode 3102,
 * the new value of TZ as a zero-terminated text), as the card's management
 * sends it to a process.
 *
 *   tz-send SAP TZ */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <lcutil/platform/zel.h>

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: tz-send SAP TZ\n");
        return 2;
    }
    const zel_addr to = {0xfe000000u, (uint32_t)strtoul(argv[1], NULL, 10)};
    const int32_t handle = zel_bind(2, -1, NULL, "tz-send");
    if (handle < 0) {
        fprintf(stderr, "tz-send: bind: %s\n", strerror(errno));
        return 1;
    }
    const int32_t sent = zel_send(handle, &to, 3102, argv[2], (uint32_t)strlen(argv[2]) + 1, NULL, 0, 0);
    if (sent < 0) fprintf(stderr, "tz-send: send: %s\n", strerror(errno));
    zel_unbind(handle, 0);
    return sent < 0 ? 1 : 0;
}
