/* card-app: a small card process built on lcutil, as the card's own
 * programs use it. It tells the process manager that it is alive, then
 * follows the card's time zone: it offers every message that reaches its
 * handle to lcutil, which applies a time-zone message to TZ.
 *
 *   card-app CHILD SAP [WAIT_MS]
 *
 * CHILD is its number among the process manager's children (the keep-alive
 * pipe "/.procmgr_pipes/procmgr_child.CHILD" must exist), SAP where it
 * receives. Prints "ready sap=SAP", then, once a time-zone message has come,
 * "TZ=<value> local=<time in that zone>" and exits 0; exits 1 when none has
 * come within WAIT_MS (default 10000) milliseconds.
 *
 * Build it against the installed library and the card's service libraries:
 *   cc card_app.c $(pkg-config --cflags --libs lcutil) -lzel ...
 * or, on a desk, against the stand-ins: $(pkg-config --cflags --libs lcutil-desk) */
#define _POSIX_C_SOURCE 200809L
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <lcutil/lcutil.h>
#include <lcutil/platform/zel.h> /* the card's messaging service */

static long now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int main(int argc, char **argv) {
    if (argc < 3 || argc > 4) {
        fprintf(stderr, "usage: card-app CHILD SAP [WAIT_MS]\n");
        return 2;
    }
    const int32_t child = (int32_t)strtol(argv[1], NULL, 10);
    const int32_t sap = (int32_t)strtol(argv[2], NULL, 10);
    const long wait_ms = argc == 4 ? strtol(argv[3], NULL, 10) : 10000;

    /* The value of a keep-alive is the child's own; this one says "up". */
    if (proc_send_keep_alive(child, 1) != 0) return 1;

    const zel_bind_opts opts = {1, 0, 0, 1024, 0, 0, 15};
    const int32_t handle = zel_bind(2, sap, &opts, "card-app");
    if (handle < 0) {
        perror("card-app: zel_bind");
        return 1;
    }
    proc_mgr_process_message_init(handle);
    printf("ready sap=%d\n", sap);
    fflush(stdout);

    const zel_recv_opts any = {{1, 0, 1, 0, 0, 0, 0, 0, 0, 0}}; /* token 0: any message */
    const long deadline = now_ms() + wait_ms;
    int status = 1;
    while (status != 0 && now_ms() < deadline) {
        zel_msg msg;
        if (zel_recv(handle, &msg, &any) != 0) continue; /* nothing yet */
        if (proc_mgr_process_message(handle, &msg) != 0) {
            /* Not a time-zone message: still ours to handle and drop. */
            printf("message opcode=%u\n", zel_opc_get(&msg));
            zel_drop(handle, &msg);
            continue;
        }
        tzset();
        char local[64];
        const time_t t = time(NULL);
        strftime(local, sizeof local, "%H:%M:%S_%Z", localtime(&t));
        printf("TZ=%s local=%s\n", getenv("TZ"), local);
        status = 0;
    }
    zel_unbind(handle, 0);
    return status;
}
