/* lcutil: running programs in children, boot scripts under a log header,
 * copies from the supervisor. The whole contract of each function:
 * lcutil-exec(3).
 *
 * Every function runs on the caller's thread and blocks it until the child
 * has ended; the wait names that child, so the caller's other children are
 * not reaped. Nothing here prints except display_hdr, lc_run_script and
 * lc_copy_from_sup_to_lc (on standard output); the execute_cmd_* family
 * reports only through the caller's trace callback.
 *
 * The child: created with clone(CLONE_VM | CLONE_VFORK), so its cost does
 * not grow with the caller's size; pthread_atfork handlers do not run.
 * Every signal is blocked in the calling thread around its creation (the
 * caller's mask is restored right after), and the started program begins
 * as one started from init would: an empty signal mask and every action at
 * its default, also those the caller ignores. The caller's own mask and
 * actions are unchanged by the call.
 *
 * The library alone waits for its children. When the caller's SIGCHLD is
 * not at its default (ignored, SA_NOCLDWAIT, a handler that reaps any
 * child), the program is started through an intermediate child without
 * exit signal, which neither the kernel nor waitpid(-1, ...) takes; it
 * costs about what a fork costs. The one case not covered: another thread
 * that waits for any child while SIGCHLD is at its default may take the
 * library's child (the result is then -1). Under qemu-user, which refuses
 * a child without exit signal, a caller with SIGCHLD ignored gets -1.
 *
 * Cancellation: the functions that open files for a child or run one hold
 * off thread cancellation for the call; a cancellation requested meanwhile
 * acts at the caller's next cancellation point after the call, so no child
 * is left unwaited and no file open.
 *
 * errno after a call is not promised, except the EBADF of a stream without
 * a descriptor below. */
#ifndef LCUTIL_EXEC_H
#define LCUTIL_EXEC_H

#include <stdio.h>

#include "lcutil/defs.h"

LCUTIL_BEGIN_DECLS

/* Trace callback: receives one NUL-terminated line (at most 255 characters,
 * 511 for the "ORIGINAL CMD" line) in a buffer that the next line
 * overwrites. Called only in the parent. Null switches tracing off. */
typedef void (*cmd_debug_fn_t)(char *line);

/* Runs path with the argument vector argv (null-terminated, entry 0 is the
 * program's own name; null: no arguments) and the process environment.
 * Each of in, out, err that is not the very stdin/stdout/stderr object
 * becomes the child's standard stream, in the order input, output, error.
 * The three streams are flushed first: an input stream on a seekable file
 * is set back to its position, so the child reads on from there (for a pipe
 * or terminal what stdio read ahead cannot be given back). The child's exit status (0 to
 * 255; the child's errno when the program cannot be started, which a
 * program exiting with that number also gives), or -1 when the child was
 * ended by a signal, could not be created or could not be waited for; -1
 * with errno EBADF, nothing run, when a stream is null or has no descriptor
 * (a memory stream). debug may be null. */
LCUTIL_API int execute_cmd_argv_debug(const char *path, char *const argv[], FILE *in, FILE *out,
                                      FILE *err, cmd_debug_fn_t debug);

/* Splits cmd at blanks and tabs (no quoting) into at most 15 words and runs
 * the first word with all of them as its argument vector. A line of 16
 * words or more, or one whose copy cannot be allocated, gives 0 without
 * running anything, as a program that succeeded would; -1 when the line has
 * no word or cmd is null. Otherwise, streams included, as
 * execute_cmd_argv_debug. */
LCUTIL_API int execute_cmd_debug(const char *cmd, FILE *in, FILE *out, FILE *err,
                                 cmd_debug_fn_t debug);

/* As execute_cmd_argv_debug with the child's streams given as paths (each
 * may be null: the child then keeps the process's stream). Input is opened
 * for reading, output and error for appending; an error path that is the
 * same pointer as the output path shares its stream. -1 when a file cannot
 * be opened. */
LCUTIL_API int execute_cmd_argv_with_io_debug(const char *path, char *const argv[],
                                              const char *in_path, const char *out_path,
                                              const char *err_path, cmd_debug_fn_t debug);

/* As execute_cmd_debug with the child's streams given as paths, opened as
 * by execute_cmd_argv_with_io_debug. */
LCUTIL_API int execute_cmd_with_io_debug(const char *cmd, const char *in_path, const char *out_path,
                                         const char *err_path, cmd_debug_fn_t debug);

/* Copies the file at path to out. 0 when either is null (nothing done), -1
 * when the file cannot be opened, otherwise the result of closing it. Uses
 * one static buffer: not for two threads at once. */
LCUTIL_API int cat_file(const char *path, FILE *out);

/* Writes the script log header (script name, card name, id and slot, the
 * contents of "/.info" and "/.burn", the time) to out_path, emptied first,
 * or to stdout when out_path is null. 0, or -1 when the file cannot be
 * opened. */
LCUTIL_API int display_hdr(const char *script, const char *out_path);

/* Runs script through "/bin/dornboot -f" with its output and error appended
 * to the log after a fresh header. The log is log_file, or "/tmp/<final
 * component of script>.log" without one. A null script runs this card's
 * pre-reset script "/lc/ulon/bin/pre_reset_<card name>" into
 * "/mnt/cf/perm/scriptlog" (log_file is then ignored). 0 whatever the
 * script's status; -1 only when a path or the command line would exceed 127
 * characters (nothing is then run or written). */
LCUTIL_API int lc_run_script(const char *script, const char *log_file);

/* Fetches remote (one name or, in the FTP client's syntax, several) from the
 * supervisor into local_dir with "/bin/ncftpget", using the supervisor's
 * address and account from the card information; neither may be null.
 * Unless the module type is 4 or 5, the older local copy
 * local_dir/<final component of remote> is removed first. 0 on success, -1
 * on any failure, with a line on standard output (its errno is the
 * caller's, not the client's). */
LCUTIL_API int lc_copy_from_sup_to_lc(const char *remote, const char *local_dir)
    LCUTIL_NONNULL(1, 2);

LCUTIL_END_DECLS

#endif
