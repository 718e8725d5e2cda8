// The command-execution family under the library's own hidden names. The
// library calls these, never the exported names, so that a program or
// library defining an exported name of its own does not change what the
// library itself runs.
#pragma once

#include <stdio.h>

#include "lcutil/exec.h"

namespace lcutil {

int run_argv(const char *path, char *const argv[], FILE *in, FILE *out, FILE *err, cmd_debug_fn_t debug);
int run_line(const char *cmd, FILE *in, FILE *out, FILE *err, cmd_debug_fn_t debug);
int run_argv_with_files(const char *path, char *const argv[], const char *in_path, const char *out_path,
                        const char *err_path, cmd_debug_fn_t debug);
int run_line_with_files(const char *cmd, const char *in_path, const char *out_path, const char *err_path,
                        cmd_debug_fn_t debug);
int copy_file_to(const char *path, FILE *out);
// Runs "/bin/sh -c line" in the library's own child with the process's
// environment and standard streams, as system() would but with the shell's
// true status whatever the caller's SIGCHLD. 0 with the shell's wait status
// in *status; -errno when no child could be created or waited for, or the
// shell could not be started.
int run_shell(const char *line, int *status);
int write_script_header(const char *script, const char *out_path);

}  // namespace lcutil
