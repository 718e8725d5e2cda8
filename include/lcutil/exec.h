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
 * caller's mask is restored right after, also when the creation fails),
 * and the started program begins as one started from init would: an empty
 * signal mask and every action at its default (signals 1 to 64), also
 * those the caller ignores. The caller's own mask and actions are
 * unchanged by the call. On x86-64 and 32-bit PowerPC the children make
 * every system call, and the clone that creates each, with the library's
 * own instructions: a syscall() or clone() that the program or a preload
 * defines (a sanitizer, a tracer) is never entered in a child. On other
 * CPUs the children call the C library's syscall() and clone().
 *
 * Descriptors: the files that the file forms open never take 0, 1 or 2,
 * even when the caller has them closed. A caller's stream (not stdin,
 * stdout or stderr) whose descriptor is below 3 and not its own target is
 * moved out of the way in the child before the redirections, so each
 * file gets what was written to it. A standard stream passed in another
 * place means the standard descriptor as the earlier redirections left it.
 * A redirection that fails in the child (a stream whose descriptor was
 * closed behind its back) runs nothing: the child exits with that errno
 * (9, EBADF), as for a program that cannot be started.
 *
 * The library alone waits for its children. When the caller's SIGCHLD is
 * not at its default (ignored, SA_NOCLDWAIT, a handler that reaps any
 * child), the program is started through an intermediate child that
 * shares the caller's memory and descriptor table (CLONE_VM | CLONE_FILES
 * without CLONE_VFORK, so the calling thread keeps running its signal
 * handlers) and has no exit signal, so neither the kernel nor a wait
 * without __WALL takes it; its cost does not grow with the caller's size
 * either. Once the program has started, the intermediate holds none of
 * the caller's descriptors (on Linux 5.9 or later; an older kernel, without
 * close_range, keeps the shared table until the program ends, which
 * matters only once the caller has died). What it keeps is the caller's
 * memory, until the program ends, also when the caller died meanwhile. It
 * keeps every signal blocked, so a SIGTERM sent to the caller's process
 * group does not end it (it ends with the program). It is the program's
 * parent: the program's getppid(), its PR_SET_PDEATHSIG and a signal it
 * sends to its parent concern the intermediate, not the caller.
 * If the intermediate is killed (SIGKILL) before it reports, the result is
 * -1 with errno EINTR, and the call returns only once no task of it can
 * run on its memory: a program child that had not yet reached execve is
 * waited for until it has started or ended. A program that started after
 * the intermediate died runs on as an orphan (a child of init, or of the
 * nearest subreaper, which may be the caller), and its status is lost.
 * Once a process has made such a child its memory counts as shared with
 * another process for good: the kernel then walks every process on each
 * write to its oom_score_adj. If another thread calls execve during such a
 * call, the new image inherits the intermediate as a child without exit
 * signal, which only a wait with __WALL reaps.
 * The disposition is read once at the start of a call: another thread
 * that sets SIGCHLD to ignored or to a reaping handler while a call with
 * SIGCHLD at its default runs may take the program's status (the result
 * is then -1). The one case not covered: another thread that waits for
 * any child while SIGCHLD is at its default may take the library's child
 * (the result is then -1). Under qemu-user, which refuses a child without
 * exit signal, the direct child is used whatever SIGCHLD's disposition (a
 * caller with SIGCHLD ignored gets -1 there); under Valgrind the
 * intermediate child is a copy of the caller.
 *
 * Neither child opens a descriptor: at the descriptor limit the
 * argument-vector and command-line forms still run their program (the file
 * forms need one per file). A call takes about 5 KiB of the calling
 * thread's stack, 4 KiB of it the direct child's stack.
 *
 * Signals: the functions are not async-signal-safe (they use stdio). A
 * signal handler must not leave a call with longjmp or siglongjmp: the
 * call's children may still run on its frame, and it would leave
 * cancellation held off, the file forms' files open, the intermediate's
 * mapping and the intermediate itself unreaped.
 *
 * Cancellation: the functions that open files for a child or run one hold
 * off deferred thread cancellation for the call; a cancellation requested
 * meanwhile acts at the caller's next cancellation point after the call,
 * so no child is left unwaited and no file open. Asynchronous cancellation
 * (PTHREAD_CANCEL_ASYNCHRONOUS) is not supported: as with most C library
 * functions, a thread must not call these with it enabled.
 *
 * errno after a result of -1 that is not a child's: EBADF for a stream
 * without a descriptor; when a child could not be created (the
 * intermediate, or the program's own child inside it), the errno of that
 * clone: EAGAIN (a process or thread limit, a pids cgroup), ENOMEM, or
 * what a seccomp filter gives (EPERM, ENOSYS, ...), and the program never
 * ran; ENOMEM or the like when the intermediate's stacks cannot be mapped;
 * EINTR when the intermediate child was ended by a signal before it
 * reported; the wait's errno when the wait failed. Otherwise errno is not
 * promised. */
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
 * opened or the header cannot be written to it whole (a full disk). */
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
