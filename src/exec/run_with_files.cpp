// The file-path forms of the family: open the child's files, run the next
// level with them, close them, trace the result.
#include <cstdio>
#include <fcntl.h>

#include "common/above_standard_fds.h"
#include "common/owner.h"
#include "exec/cancel_hold.h"
#include "exec/exec_internal.h"
#include "exec/trace.h"

namespace {

using lcutil::OwnedFd;
using lcutil::OwnedStream;
using lcutil::shown;
using lcutil::trace;

enum class Opened {
    kAll,
    kInputFailed,  // the call returns at once, without its exit trace
    kOtherFailed,
};

// The child's three streams: the files opened for it, or the process's
// own streams where no path was given. Opened close-on-exec, so that no
// other child inherits them; the child gets them as its standard ones.
class ChildFiles {
public:
    Opened open(const char *in_path, const char *out_path, const char *err_path) {
        if (in_path != nullptr && !open_into(in_, in_path, kRead)) return Opened::kInputFailed;
        if (out_path != nullptr && !open_into(out_, out_path, kAppend)) return Opened::kOtherFailed;
        // The same pointer, not merely the same name, shares the stream.
        shared_error_ = err_path != nullptr && err_path == out_path;
        if (err_path != nullptr && !shared_error_ && !open_into(err_, err_path, kAppend))
            return Opened::kOtherFailed;
        return Opened::kAll;
    }

    FILE *in() const { return in_ ? in_.get() : stdin; }
    FILE *out() const { return out_ ? out_.get() : stdout; }
    FILE *err() const {
        if (shared_error_) return out();
        return err_ ? err_.get() : stderr;
    }

private:
    // The mode text in the record, not a pointer to it: no relocation.
    struct Mode {
        int flags;
        char stdio[2];
    };
    static constexpr Mode kRead{O_RDONLY | O_CLOEXEC, "r"};
    static constexpr Mode kAppend{O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, "a"};

    // The file never takes a standard descriptor that the caller left
    // closed: there the child's redirections would overwrite it, or the
    // program would find it where it expects its own streams.
    static bool open_into(OwnedStream &owner, const char *path, const Mode &mode) {
        const int opened = lcutil::above_standard_fds(::open(path, mode.flags, 0666));
        if (opened < 0) return false;
        OwnedFd fd(opened);
        owner.reset(fdopen(fd.get(), mode.stdio));
        if (!owner) return false;
        fd.release();
        return true;
    }

    // Declared in opening order, so they close error, output, input.
    OwnedStream in_, out_, err_;
    bool shared_error_ = false;
};

void trace_entry(cmd_debug_fn_t debug, const char *name, const char *in_path, const char *out_path,
                 const char *err_path) {
    trace(debug, "ENTER %s\n", name);
    trace(debug, "\n");
    trace(debug, "  input: %s\n", shown(in_path));
    trace(debug, "  output: %s\n", shown(out_path));
    trace(debug, "  error: %s\n", shown(err_path));
}

void trace_exit(cmd_debug_fn_t debug, const char *name, int result) {
    trace(debug, "EXIT %s [0x%08X] %d\n", name, static_cast<unsigned>(result), result);
}

// What runs with the files: a program with its argument vector, or a
// command line; name is the function's own, for the trace.
struct Command {
    const char *name;
    const char *program_or_line;
    char *const *argv;
    bool is_line;
};

// Opens the child's files, runs the next level with them, closes them and
// traces the result. One copy for both forms.
int run_with_files(const Command &command, const char *in_path, const char *out_path, const char *err_path,
                   cmd_debug_fn_t debug) {
    const lcutil::CancelHold hold;
    trace_entry(debug, command.name, in_path, out_path, err_path);
    int result = -1;
    {
        ChildFiles files;
        const Opened opened = files.open(in_path, out_path, err_path);
        if (opened == Opened::kInputFailed) return -1;
        if (opened == Opened::kAll) {
            result = command.is_line
                         ? lcutil::run_line(command.program_or_line, files.in(), files.out(), files.err(), debug)
                         : lcutil::run_argv(command.program_or_line, command.argv, files.in(), files.out(),
                                            files.err(), debug);
        }
    }
    trace_exit(debug, command.name, result);
    return result;
}

}  // namespace

int lcutil::run_argv_with_files(const char *path, char *const argv[], const char *in_path,
                                const char *out_path, const char *err_path, cmd_debug_fn_t debug) {
    return run_with_files({"execute_cmd_argv_with_io_debug", path, argv, false}, in_path, out_path, err_path,
                          debug);
}

int lcutil::run_line_with_files(const char *cmd, const char *in_path, const char *out_path,
                                const char *err_path, cmd_debug_fn_t debug) {
    return run_with_files({"execute_cmd_with_io_debug", cmd, nullptr, true}, in_path, out_path, err_path, debug);
}

extern "C" int execute_cmd_argv_with_io_debug(const char *path, char *const argv[], const char *in_path,
                                              const char *out_path, const char *err_path, cmd_debug_fn_t debug) {
    return lcutil::run_argv_with_files(path, argv, in_path, out_path, err_path, debug);
}

extern "C" int execute_cmd_with_io_debug(const char *cmd, const char *in_path, const char *out_path,
                                         const char *err_path, cmd_debug_fn_t debug) {
    return lcutil::run_line_with_files(cmd, in_path, out_path, err_path, debug);
}
