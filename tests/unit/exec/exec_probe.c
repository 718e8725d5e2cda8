/* exec_probe: a child for the command-execution tests. The first argument
 * chooses what it does:
 *   exit N             exits with status N
 *   signal N           ends itself with signal N
 *   print OUT ERR [OUT2]  writes OUT on fd 1, ERR on fd 2, then OUT2 on fd 1
 *   args               prints each of its arguments as "[arg]\n", entry 0 first
 *   env NAME           prints the value of NAME and a newline
 *   fds                prints each open descriptor above 2, one a line
 *   descriptors REPORT writes to the file REPORT each open descriptor and
 *                      the file it names, "N PATH" a line; the report's own
 *                      descriptor and the listing's are not among them
 *   stdin-is-output    prints "yes" when fd 0 is the file of fd 1 or fd 2,
 *                      "no" otherwise (also when fd 0 is closed)
 *   cat [ERR]          copies its standard input to its standard output,
 *                      then writes ERR on fd 2
 *   sleep MS N         sleeps MS milliseconds, then exits with status N
 *   touch PATH         creates PATH
 *   shared             prints "shared" when fd 1 and fd 2 are one open file,
 *                      "separate" otherwise
 *   sigstate           prints its SigBlk and SigIgn lines of /proc/self/status
 *   alarm-parent N     once its parent sleeps, sends it SIGALRM, reads a line
 *                      from its standard input, then exits with status N */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static void put(int fd, const char *text) {
    size_t left = strlen(text);
    while (left > 0) {
        ssize_t n = write(fd, text, left);
        if (n <= 0) return;
        text += n;
        left -= (size_t)n;
    }
}

static int print_signal_state(void) {
    FILE *status = fopen("/proc/self/status", "r");
    if (status == NULL) return 1;
    char line[256];
    while (fgets(line, sizeof line, status) != NULL) {
        if (strncmp(line, "SigBlk:", 7) == 0 || strncmp(line, "SigIgn:", 7) == 0) fputs(line, stdout);
    }
    fclose(status);
    return 0;
}

/* Whether the parent sleeps, as its State line in /proc says. */
static int parent_sleeps(void) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", (int)getppid());
    FILE *status = fopen(path, "r");
    if (status == NULL) return 0;
    char line[256];
    char state = '?';
    while (fgets(line, sizeof line, status) != NULL && sscanf(line, "State: %c", &state) != 1) {
    }
    fclose(status);
    return state == 'S';
}

static int alarm_parent(int status) {
    for (int i = 0; i < 5000 && !parent_sleeps(); ++i) {
    }
    kill(getppid(), SIGALRM);
    char ack[16];
    if (fgets(ack, sizeof ack, stdin) == NULL) return 98;
    return status;
}

static int list_fds(void) {
    DIR *dir = opendir("/proc/self/fd");
    if (dir == NULL) return 1;
    struct dirent *entry;
    while ((entry = readdir(dir)) != NULL) {
        if (entry->d_name[0] == '.') continue;
        int fd = atoi(entry->d_name);
        if (fd > 2 && fd != dirfd(dir)) printf("%d\n", fd);
    }
    closedir(dir);
    return 0;
}

static int report_descriptors(const char *report_path) {
    /* Read first, reported after: the report's own descriptor may take a
     * number that was closed. */
    char text[4096];
    size_t used = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == NULL) return 1;
    struct dirent *entry;
    while ((entry = readdir(dir)) != NULL) {
        if (entry->d_name[0] == '.' || atoi(entry->d_name) == dirfd(dir)) continue;
        char target[PATH_MAX];
        ssize_t n = readlinkat(dirfd(dir), entry->d_name, target, sizeof target - 1);
        target[n > 0 ? n : 0] = '\0';
        int wrote = snprintf(text + used, sizeof text - used, "%s %s\n", entry->d_name, target);
        if (wrote < 0 || (size_t)wrote >= sizeof text - used) break;
        used += (size_t)wrote;
    }
    closedir(dir);
    int report = open(report_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (report < 0) return 1;
    text[used] = '\0';
    put(report, text);
    close(report);
    return 0;
}

static int copy_input(void) {
    char buf[4096];
    ssize_t n;
    while ((n = read(0, buf, sizeof buf)) > 0) {
        if (write(1, buf, (size_t)n) != n) return 1;
    }
    return n < 0 ? 1 : 0;
}

/* File status flags belong to the open file description, so a flag set
 * through fd 1 shows on fd 2 only when both name the same one. */
static int out_and_err_shared(void) {
    int flags = fcntl(1, F_GETFL);
    fcntl(1, F_SETFL, flags ^ O_NONBLOCK);
    int seen = fcntl(2, F_GETFL);
    fcntl(1, F_SETFL, flags);
    return ((seen ^ flags) & O_NONBLOCK) != 0;
}

int main(int argc, char **argv) {
    const char *mode = argc > 1 ? argv[1] : "";
    if (strcmp(mode, "exit") == 0 && argc > 2) return atoi(argv[2]);
    if (strcmp(mode, "signal") == 0 && argc > 2) {
        int sig = atoi(argv[2]);
        signal(sig, SIG_DFL);
        kill(getpid(), sig);
        return 100;
    }
    if (strcmp(mode, "print") == 0 && argc > 3) {
        put(1, argv[2]);
        put(2, argv[3]);
        if (argc > 4) put(1, argv[4]);
        return 0;
    }
    if (strcmp(mode, "args") == 0) {
        for (int i = 0; i < argc; ++i) printf("[%s]\n", argv[i]);
        return 0;
    }
    if (strcmp(mode, "env") == 0 && argc > 2) {
        const char *value = getenv(argv[2]);
        printf("%s\n", value != NULL ? value : "(unset)");
        return 0;
    }
    if (strcmp(mode, "fds") == 0) return list_fds();
    if (strcmp(mode, "descriptors") == 0 && argc > 2) return report_descriptors(argv[2]);
    if (strcmp(mode, "stdin-is-output") == 0) {
        struct stat in, out;
        int same = 0;
        for (int fd = 1; fd < 3; ++fd)
            if (fstat(0, &in) == 0 && fstat(fd, &out) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino)
                same = 1;
        put(1, same ? "yes" : "no");
        return 0;
    }
    if (strcmp(mode, "sigstate") == 0) return print_signal_state();
    if (strcmp(mode, "cat") == 0) {
        const int copied = copy_input();
        if (argc > 2) put(2, argv[2]);
        return copied;
    }
    if (strcmp(mode, "alarm-parent") == 0 && argc > 2) return alarm_parent(atoi(argv[2]));
    if (strcmp(mode, "sleep") == 0 && argc > 3) {
        long ms = atol(argv[2]);
        struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
        while (nanosleep(&pause, &pause) != 0) {
        }
        return atoi(argv[3]);
    }
    if (strcmp(mode, "touch") == 0 && argc > 2) {
        int fd = open(argv[2], O_WRONLY | O_CREAT, 0644);
        if (fd < 0) return 1;
        close(fd);
        return 0;
    }
    if (strcmp(mode, "shared") == 0) {
        put(1, out_and_err_shared() ? "shared\n" : "separate\n");
        return 0;
    }
    fprintf(stderr, "exec_probe: unknown mode '%s'\n", mode);
    return 99;
}
