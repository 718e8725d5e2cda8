/* Preloaded into the desk's vsftpd when the card sandbox runs in a user
 * namespace that forbids changing the supplementary groups (one that an
 * unprivileged user made maps only that user). vsftpd drops its groups
 * before each session; there the process has no groups to drop, so the
 * refusal is answered as done. Everywhere else the calls are the C
 * library's own. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <grp.h>
#include <stdio.h>
#include <string.h>

static int groups_are_fixed(void) {
    char word[8] = "";
    FILE *f = fopen("/proc/self/setgroups", "re");
    if (f) {
        if (!fgets(word, sizeof word, f)) word[0] = '\0';
        fclose(f);
    }
    return strncmp(word, "deny", 4) == 0;
}

int setgroups(size_t count, const gid_t *list) {
    int (*real)(size_t, const gid_t *) = (int (*)(size_t, const gid_t *))dlsym(RTLD_NEXT, "setgroups");
    if (real(count, list) == 0) return 0;
    if (errno != EPERM || !groups_are_fixed()) return -1;
    return 0;
}

int initgroups(const char *user, gid_t group) {
    int (*real)(const char *, gid_t) = (int (*)(const char *, gid_t))dlsym(RTLD_NEXT, "initgroups");
    if (real(user, group) == 0) return 0;
    if (errno != EPERM || !groups_are_fixed()) return -1;
    return 0;
}
