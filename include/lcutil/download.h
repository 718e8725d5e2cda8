/* lcutil: file and line-card image download, and the descriptors of the
 * download syslog events. The whole contract of each function:
 * lcutil-download(3).
 *
 * Downloads run the card's installed transfer scripts, turn a failing exit
 * status into a text and a result, sync the journal of "/mnt/bootflash"
 * after a successful transfer, and report on standard output (lines that
 * begin with "image_dnld: ") and through the syslog relay. A password is
 * never shown: every line and event shows eight asterisks in its place.
 * The download functions share one static buffer for their events: call
 * them from one thread at a time. Every text argument is NUL-terminated and
 * never null. Each call blocks until its script has ended; errno after it
 * is not promised. */
#ifndef LCUTIL_DOWNLOAD_H
#define LCUTIL_DOWNLOAD_H

#include <stdint.h>

#include "lcutil/defs.h"

LCUTIL_BEGIN_DECLS

/* A syslog facility: its lower-case name and its code in priority form (the
 * facility number shifted left by three, so a severity can be or-ed in).
 * attr1 and attr2 are kept for other users of the descriptor. */
typedef struct syslog_fac_t {
    const char *name;
    int32_t code;
    uint8_t attr1;
    uint8_t attr2;
} syslog_fac_t;

/* A structured syslog event: its mnemonic, its facility, a format whose
 * three conversions take the upper-cased facility name (%s), the severity
 * (%d) and the event's text (%s), the category "LC" and the severity
 * (0 to 7). */
typedef struct syslog_msg_t {
    const char *name;
    syslog_fac_t *fac;
    const char *format;
    const char *category;
    uint8_t severity;
} syslog_msg_t;

/* The download facility: "image_dnld", code 776 (facility 97). */
LCUTIL_API extern syslog_fac_t syslog_fac_LOG_IMG_DNLD;

/* The download events. The library itself emits the first three. */
LCUTIL_API extern const syslog_msg_t syslog_msg_IMG_DNLD_STARTED;
LCUTIL_API extern const syslog_msg_t syslog_msg_IMG_DNLD_COMPLETE;
LCUTIL_API extern const syslog_msg_t syslog_msg_IMG_DNLD_FAILED;
LCUTIL_API extern const syslog_msg_t syslog_msg_ADDON_IMG_DNLD_STARTED;
LCUTIL_API extern const syslog_msg_t syslog_msg_ADDON_IMG_DNLD_COMPLETE;
LCUTIL_API extern const syslog_msg_t syslog_msg_ADDON_IMG_DNLD_SUCCESSFUL;
LCUTIL_API extern const syslog_msg_t syslog_msg_ADDON_IMG_DNLD_FAILED;
LCUTIL_API extern const syslog_msg_t syslog_msg_IMG_DNLD_FILE_SYSTEM_CHECK_ERROR;
LCUTIL_API extern const syslog_msg_t syslog_msg_IMG_DNLD_FILE_SYSTEM_RECREATION;

/* Fetches file from server into local_file through the shell with
 * "/lc/ulon/bin/ftp_generic server file local_file user pass yes|no 60"
 * (each value passed as one word, unchanged). With verbose not 0 it prints
 * its console lines and emits STARTED (the command line, password masked)
 * and FAILED or COMPLETE once the script has ended.
 * 0 when the file was fetched and the journal synced; for a failing script,
 * its own code (1 to 19), the FTP client's exit code (the status less 20;
 * 20 itself, whose client code 0 would read as success, stays 20); a
 * negative journal-sync code (0x807B0000 | errno) when only the sync
 * failed; -1 when no shell could run (no child could be created or waited
 * for, or "/bin/sh" could not be started), the shell was ended by a signal,
 * or the command line would exceed 254 characters (nothing is run then). A
 * script that the shell saw end by a signal has the status 128 plus the
 * signal. The line runs as "/bin/sh -c LINE" with the process environment
 * and the caller's standard streams, in the exec family's own child: the
 * result is the script's true status whatever the caller's SIGCHLD
 * set-up (see exec.h). */
LCUTIL_API int ftp_file(const char *server, const char *file, const char *local_file,
                        const char *user, const char *pass, int saveoff, int verbose)
    LCUTIL_NONNULL(1, 2, 3, 4, 5);

/* As ftp_file with the short timeout: the script's last argument is "2". */
LCUTIL_API int ftp_file_with_timeout(const char *server, const char *file, const char *local_file,
                                     const char *user, const char *pass, int saveoff, int verbose)
    LCUTIL_NONNULL(1, 2, 3, 4, 5);

/* Downloads the line-card image: asks whether the card boots over the
 * network, then runs "/lc/ulon/bin/image_dnld_script server file user pass
 * yes|no" directly (no shell). Always prints its console lines and emits
 * STARTED before anything else, then FAILED or COMPLETE.
 * 0 when the image was fetched and the journal synced; the net-boot query's
 * own result when it failed (nothing is run); for a failing script, as for
 * ftp_file; -1 when the script ended by a signal or could not be started. */
LCUTIL_API int image_dnld(const char *server, const char *file, const char *user, const char *pass)
    LCUTIL_NONNULL(1, 2, 3, 4);

LCUTIL_END_DECLS

#endif
