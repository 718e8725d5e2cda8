/* init of the PowerPC test VM (scripts/ppc-vm/run): mounts what the tests
 * need, runs each test of the plan that the initramfs holds, prints one
 * result line per test and a summary line on the console, and ends the VM.
 * No shell: it starts the test programs itself.
 *
 * The plan (/ppc-vm/plan) names the build's emulator first,
 *   emulator PATH    where init puts a link to itself (below),
 * then holds a list of records, one field a line:
 *   test NAME        starts a record
 *   dir PATH         the test's working directory
 *   timeout SECONDS  its time limit
 *   skip-code N      the exit status by which the program reports a skip
 *   env NAME=VALUE   one variable of its environment (in order)
 *   arg WORD         one word of its command, the program first
 *   run              ends the record: the test runs now
 *
 * A test passes when its program exits with status 0 and reports no
 * skipped case: in this VM, a real kernel as root, nothing has a reason to
 * skip. Its output goes to a file and reaches the console only when it
 * fails. Statically linked, so it needs nothing of the initramfs.
 *
 * A passing test's lines that say it left something out ("skipped the ...
 * parent: a 32-bit process cannot hold it") reach the console as notes.
 *
 * Started as any process but the first, the program stands in for the
 * build's emulator (scripts/ppc-run), which tests put in front of the
 * PowerPC programs they start: here those run as they are. The link at
 * the emulator's path is made here rather than in the initramfs, whose
 * list cannot name a path with a blank.
 *
 * The result lines, which the host reads:
 *   ppc-vm: passed NAME (S.SS s)
 *   ppc-vm: note NAME: LINE
 *   ppc-vm: FAILED NAME: REASON
 *   ppc-vm: summary: N tests, P passed, F failed */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define PLAN "/ppc-vm/plan"
#define MAX_WORDS 256

struct test {
    char *name;
    char *dir;
    int timeout;
    int skip_code;
    char *env[MAX_WORDS + 1];
    int envc;
    char *argv[MAX_WORDS + 1];
    int argc;
};

static void say(const char *format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n < 0) return;
    if ((size_t)n >= sizeof line) n = sizeof line - 1;
    const char *at = line;
    while (n > 0) {
        ssize_t done = write(1, at, (size_t)n);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return;
        at += done;
        n -= (int)done;
    }
}

/* The VM ends here whatever happened: QEMU, started with -no-reboot,
 * exits on the board's reset. */
static void end_vm(void) {
    sync();
    reboot(RB_AUTOBOOT);
    for (;;) pause();
}

static void mount_or_say(const char *type, const char *target) {
    mkdir(target, 0755);
    if (mount(type, target, type, 0, NULL) != 0) say("ppc-vm: mount %s on %s: %s\n", type, target, strerror(errno));
}

static double seconds_since(const struct timespec *start) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)(now.tv_sec - start->tv_sec) + (double)(now.tv_nsec - start->tv_nsec) / 1e9;
}

/* Copies the test's output to the console. */
static void show_output(const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
        if (write(1, buf, (size_t)n) != n) break;
    }
    close(fd);
}

/* Whether the output names a skipped GoogleTest case; with name, says the
 * lines that tell of a part left out as notes of that test. */
static int reports_skip(const char *path, const char *name) {
    FILE *output = fopen(path, "re");
    if (output == NULL) return 0;
    char line[4096];
    int skipped = 0;
    while (fgets(line, sizeof line, output) != NULL) {
        if (strncmp(line, "[  SKIPPED ] ", 13) == 0) skipped = 1;
        if (name != NULL && strncmp(line, "skipped", 7) == 0) say("ppc-vm: note %s: %s", name, line);
    }
    fclose(output);
    return skipped;
}

/* A link to init at path, with the directories above it. */
static void stand_in_for(const char *path) {
    char dir[4096];
    snprintf(dir, sizeof dir, "%s", path);
    for (char *slash = strchr(dir + 1, '/'); slash != NULL; slash = strchr(slash + 1, '/')) {
        *slash = '\0';
        if (mkdir(dir, 0755) != 0 && errno != EEXIST) say("ppc-vm: mkdir %s: %s\n", dir, strerror(errno));
        *slash = '/';
    }
    if (symlink("/init", path) != 0) say("ppc-vm: cannot stand in for the emulator at %s: %s\n", path, strerror(errno));
}

/* Runs the program in a process group of its own, so that whatever it
 * leaves behind can be ended with it. */
static pid_t start(const struct test *t, const sigset_t *mask, const char *output) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    sigprocmask(SIG_SETMASK, mask, NULL);
    setpgid(0, 0);
    int out = open(output, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = open("/dev/null", O_RDONLY);
    if (out < 0 || in < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(126);
    if (out > 2) close(out);
    if (in > 2) close(in);
    if (chdir(t->dir) != 0) {
        dprintf(2, "ppc-vm: cannot enter %s: %s\n", t->dir, strerror(errno));
        _exit(126);
    }
    execve(t->argv[0], t->argv, t->env);
    dprintf(2, "ppc-vm: cannot run %s: %s\n", t->argv[0], strerror(errno));
    _exit(127);
}

/* Waits for the program until its time limit, reaping every other child
 * that reaches init meanwhile (the orphans of the test). Returns 1 with
 * its status, 0 when the time ran out. */
static int wait_for(pid_t pid, int timeout, int *status) {
    sigset_t sigchld;
    sigemptyset(&sigchld);
    sigaddset(&sigchld, SIGCHLD);
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        pid_t done;
        int s;
        while ((done = waitpid(-1, &s, WNOHANG)) > 0) {
            if (done == pid) {
                *status = s;
                return 1;
            }
        }
        double left = timeout - seconds_since(&start);
        if (left <= 0) return 0;
        struct timespec wait = {(time_t)left, (long)((left - (double)(time_t)left) * 1e9)};
        sigtimedwait(&sigchld, NULL, &wait);
    }
}

static void end_group(pid_t pid) {
    kill(-pid, SIGKILL);
    while (waitpid(-1, NULL, WNOHANG) > 0) {
    }
}

/* Runs one test and says its result; returns whether it passed. */
static int run(const struct test *t, const sigset_t *mask) {
    if (t->argc == 0 || t->dir == NULL) {
        say("ppc-vm: FAILED %s: the plan gives no command or directory\n", t->name);
        return 0;
    }
    char output[512];
    snprintf(output, sizeof output, "/ppc-vm/output/%s", t->name);
    struct timespec started;
    clock_gettime(CLOCK_MONOTONIC, &started);
    pid_t pid = start(t, mask, output);
    if (pid < 0) {
        say("ppc-vm: FAILED %s: fork: %s\n", t->name, strerror(errno));
        return 0;
    }
    int status = 0;
    int ended = wait_for(pid, t->timeout, &status);
    end_group(pid);
    double took = seconds_since(&started);

    char reason[128] = "";
    if (!ended) {
        snprintf(reason, sizeof reason, "timed out after %d s", t->timeout);
    } else if (WIFSIGNALED(status)) {
        snprintf(reason, sizeof reason, "ended by signal %d", WTERMSIG(status));
    } else if (t->skip_code != 0 && WEXITSTATUS(status) == t->skip_code) {
        snprintf(reason, sizeof reason, "the program skipped (status %d)", WEXITSTATUS(status));
    } else if (WEXITSTATUS(status) != 0) {
        snprintf(reason, sizeof reason, "exit status %d", WEXITSTATUS(status));
    } else if (reports_skip(output, NULL)) {
        snprintf(reason, sizeof reason, "a case skipped");
    }
    if (reason[0] == '\0') {
        reports_skip(output, t->name);
        say("ppc-vm: passed %s (%.2f s)\n", t->name, took);
        return 1;
    }
    say("ppc-vm: ---- output of %s ----\n", t->name);
    show_output(output);
    say("ppc-vm: FAILED %s: %s\n", t->name, reason);
    return 0;
}

int main(int argc, char **argv) {
    if (getpid() != 1) {
        if (argc < 2) return 127;
        execv(argv[1], argv + 1);
        dprintf(2, "cannot run %s: %s\n", argv[1], strerror(errno));
        return 127;
    }
    mount_or_say("devtmpfs", "/dev");
    int console = open("/dev/console", O_RDWR);
    if (console >= 0) {
        for (int fd = 0; fd < 3; ++fd)
            if (console != fd) dup2(console, fd);
        if (console > 2) close(console);
    }
    mount_or_say("proc", "/proc");
    /* /tmp stays the initramfs's own directory, writable as the whole root
     * is: a tmpfs over it would hide a build tree that lies under /tmp. */
    mount_or_say("tmpfs", "/dev/shm");
    mkdir("/ppc-vm/output", 0755);

    /* SIGCHLD blocked, so that the wait can take it with sigtimedwait; the
     * tests start with the mask init had before. */
    sigset_t sigchld, mask;
    sigemptyset(&sigchld);
    sigaddset(&sigchld, SIGCHLD);
    sigprocmask(SIG_BLOCK, &sigchld, &mask);

    FILE *plan = fopen(PLAN, "re");
    if (plan == NULL) {
        say("ppc-vm: no plan at %s: %s\n", PLAN, strerror(errno));
        end_vm();
    }
    struct test t;
    memset(&t, 0, sizeof t);
    int tests = 0, passed = 0;
    char *line = NULL;
    size_t size = 0;
    ssize_t length;
    while ((length = getline(&line, &size, plan)) > 0) {
        if (line[length - 1] == '\n') line[length - 1] = '\0';
        char *value = strchr(line, ' ');
        if (value != NULL) *value++ = '\0';
        if (strcmp(line, "emulator") == 0 && value != NULL) {
            stand_in_for(value);
        } else if (strcmp(line, "test") == 0 && value != NULL) {
            memset(&t, 0, sizeof t);
            t.name = strdup(value);
            t.timeout = 1500;
        } else if (strcmp(line, "dir") == 0 && value != NULL) {
            t.dir = strdup(value);
        } else if (strcmp(line, "timeout") == 0 && value != NULL) {
            t.timeout = atoi(value);
        } else if (strcmp(line, "skip-code") == 0 && value != NULL) {
            t.skip_code = atoi(value);
        } else if (strcmp(line, "env") == 0 && value != NULL && t.envc < MAX_WORDS) {
            t.env[t.envc++] = strdup(value);
        } else if (strcmp(line, "arg") == 0 && value != NULL && t.argc < MAX_WORDS) {
            t.argv[t.argc++] = strdup(value);
        } else if (strcmp(line, "run") == 0 && t.name != NULL) {
            ++tests;
            passed += run(&t, &mask);
            t.name = NULL;
        } else {
            say("ppc-vm: the plan has a line it should not: %s\n", line);
        }
    }
    say("ppc-vm: summary: %d tests, %d passed, %d failed\n", tests, passed, tests - passed);
    end_vm();
    return 0;
}
