// File download through the installed transfer script, run by the shell.
// Every value goes to the script as one single-quoted shell word, so the
// shell hands it over unchanged whatever it holds: no value can add a word,
// a command or an expansion to the line.
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>

#include "common/fixed_text.h"
#include "download/download_internal.h"
#include "exec/exec_internal.h"

namespace lcutil::download {

namespace {

constexpr char kTransferScript[] = "/lc/ulon/bin/ftp_generic";
// The command line has at most 254 characters; a longer one is never cut,
// since a cut line could end inside a quoted word.
constexpr size_t kTextBufferSize = 255;
// The shown line trades the password's word (two quotes at least) for the
// mask, so it is at most six characters longer.
constexpr size_t kShownLineSize = kTextBufferSize + 8;

// One blank, then s in single quotes; a quote inside becomes '\''.
void add_quoted(FixedText &line, const char *s) {
    line.add(" '");
    for (const char *quote; (quote = strchr(s, '\'')) != nullptr; s = quote + 1)
        line.add("%.*s'\\''", static_cast<int>(quote - s), s);
    line.add("%s'", s);
}

struct Transfer {
    const char *server, *file, *local_file, *user, *pass;
    int saveoff;
    const char *timeout;
};

// The script's line with the password word, or with the mask in its place;
// false when it does not fit.
bool compose(FixedText &line, const Transfer &t, const char *saveoff_word, bool masked) {
    line.add("%s", kTransferScript);
    add_quoted(line, t.server);
    add_quoted(line, t.file);
    add_quoted(line, t.local_file);
    add_quoted(line, t.user);
    if (masked)
        line.add(" %s", kPasswordMask);
    else
        add_quoted(line, t.pass);
    line.add(" %s %s", saveoff_word, t.timeout);
    return line.fits();
}

// The script's exit status; -1 when no shell could run (no child, or
// "/bin/sh" could not be started) or the shell was ended by a signal. A
// script ended by a signal shows as the shell's status, 128 plus the
// signal.
int run_script_line(const char *command) {
    fflush(stdout);  // our lines come before the script's
    int status = 0;
    if (run_shell(command, &status) < 0 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

int transfer(const Transfer &t, int verbose) {
    const char *saveoff_word = t.saveoff ? "yes" : "no";

    char text[kTextBufferSize];
    FixedText command(text);
    if (!compose(command, t, saveoff_word, false)) {
        if (verbose) report_failure("Command line too long", "file", text, sizeof text);
        return -1;
    }

    const int status = run_script_line(text);

    if (verbose) {
        char shown[kShownLineSize];
        FixedText shown_line(shown);
        compose(shown_line, t, saveoff_word, true);
        syslog_msg_emit(&syslog_msg_IMG_DNLD_STARTED, shown);
    }

    return finish_download(status, "file", verbose != 0, text, sizeof text);
}

}  // namespace

}  // namespace lcutil::download

using lcutil::download::kPasswordMask;
using lcutil::download::transfer;

extern "C" {

int ftp_file(const char *server, const char *file, const char *local_file, const char *user,
             const char *pass, int saveoff, int verbose) {
    if (verbose)
        printf("image_dnld: server=\"%s\",file=\"%s\",local_file=\"%s\",user=\"%s\",pass=\"%s\",saveoff:%d\n",
               server, file, local_file, user, kPasswordMask, saveoff);
    return transfer({server, file, local_file, user, pass, saveoff, "60"}, verbose);
}

int ftp_file_with_timeout(const char *server, const char *file, const char *local_file,
                          const char *user, const char *pass, int saveoff, int verbose) {
    if (verbose)
        printf("image_dnld: server=\"%s\",file=\"%s\",local_file=\"%s\",user=\"%s\",pass=\"%s\","
               "timeout=\"2\",saveoff:%d,\n",
               server, file, local_file, user, kPasswordMask, saveoff);
    return transfer({server, file, local_file, user, pass, saveoff, "2"}, verbose);
}

}  // extern "C"
