/* lcutil: running programs in children, boot scripts under a log header,
 * copies from the supervisor.
 *
 * Every function runs on the caller's thread and blocks it until the child
 * has ended; the wait names that child, so the caller's other children are
 * not reaped. Nothing here prints except display_hdr, lc_run_script and
 * lc_copy_from_sup_to_lc (on standard output); the execute_cmd_* family
 * reports only through the caller's trace callback. */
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
 * program's own name) and the process environment. Each of in, out, err
 * that is not the very stdin/stdout/stderr object becomes the child's
 * standard stream. The child's exit status (0 to 255; the child's errno when
 * the program cannot be started, which a program that exits with that
 * number gives as well), or -1 when the child was ended by a signal, could
 * not be created or could not be waited for. */
LCUTIL_API int execute_cmd_argv_debug(const char *path, char *const argv[], FILE *in, FILE *out,
                                      FILE *err, cmd_debug_fn_t debug);

/* Splits cmd at blanks and tabs (no quoting) into at most 15 words and runs
 * the first word with all of them as its argument vector. A line of 16
 * words or more, or one whose copy cannot be allocated, gives 0 without
 * running anything, as a program that succeeded would; -1 when the line has
 * no word. Otherwise as execute_cmd_argv_debug. */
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
 * address and account from the card information. Unless the module type is
 * 4 or 5, the older local copy local_dir/<final component of remote> is
 * removed first. 0 on success, -1 on any failure. */
LCUTIL_API int lc_copy_from_sup_to_lc(const char *remote, const char *local_dir);

LCUTIL_END_DECLS

#endif
