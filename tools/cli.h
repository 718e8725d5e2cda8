// The frame of the lcutil command: the table of subcommands, option and
// argument parsing, number parsing, the password, and the exit statuses.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace cli {

// Exit statuses shared by every subcommand (see tools/README.md). exec and
// exec-line pass the child's own status through instead.
enum Exit : int {
    kOk = 0,       // the library reported success
    kFailed = 1,   // the library reported a failure, or a lookup found nothing
    kUsage = 2,    // bad or missing arguments: nothing was called
    kNoChild = 255 // exec, exec-line: the library returned -1
};

class Invocation;

struct Command {
    const char *group;    // "pm", "version", or nullptr for a command of its own
    const char *name;     // the word after the group, or the command itself
    const char *args;     // the synopsis after the name: "PATH", "[SCRIPT [LOG]]"
    const char *summary;  // one line for the overview
    const char *details;  // the rest of --help: what it calls, output, exit status
    int (*run)(Invocation &);
};

// All subcommands, in the order of the overview; the family files add theirs.
extern const Command pm_commands[];
extern const Command exec_commands[];
extern const Command download_commands[];
extern const Command version_commands[];
extern const Command util_commands[];

// One option of a subcommand: --name VALUE (or --name=VALUE) when value is
// set, a flag --name when flag is set.
struct Option {
    const char *name;
    const char **value = nullptr;
    bool *flag = nullptr;
};

// The arguments of one subcommand run, and the messages it prints.
class Invocation {
public:
    Invocation(const Command &command, int argc, char **argv);

    // Reads the options (anywhere before "--", or before the first operand
    // when stop_at_operand is set) and collects the operands. Handles
    // --help. False when the run is over: help printed or a usage error
    // reported; exit_status() then says how it ended.
    bool parse(std::initializer_list<Option> options, bool stop_at_operand = false);

    // Checks the number of operands: false (usage error reported) outside
    // [min, max]; max -1 for no upper bound.
    bool operands(size_t min, long max);

    const std::vector<const char *> &ops() const { return operands_; }
    const char *op(size_t i) const { return i < operands_.size() ? operands_[i] : nullptr; }
    const Command &command() const { return command_; }
    std::string name() const;  // "pm start-app"
    int exit_status() const { return exit_; }

    // Messages on standard error, prefixed "lcutil NAME: ". usage() adds
    // the synopsis and returns kUsage; fail() returns kFailed.
    int usage(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    int fail(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    void note(const char *fmt, ...) __attribute__((format(printf, 2, 3)));

    // Number operands and option values. what names the argument in the
    // message ("CHILD", "--retries"). Decimal, or hexadecimal after 0x; a
    // sign only where the type has one. False with a usage error reported.
    bool u32(const char *text, const char *what, uint32_t *out);
    bool i32(const char *text, const char *what, int32_t *out);
    bool u64(const char *text, const char *what, uint64_t *out);
    bool ranged(const char *text, const char *what, long long min, long long max, long long *out);

    // The password of a transfer: from the file named by --password-file
    // ("-" for standard input), else from $LCUTIL_PASSWORD, else the first
    // line of standard input (without echo on a terminal). The variable is
    // removed from the environment, so that no child inherits it. False
    // with a message when none can be read.
    bool password(const char *password_file, std::string *out);

private:
    const Command &command_;
    std::vector<const char *> args_;
    std::vector<const char *> operands_;
    int exit_ = kOk;
};

// Prints the help of a command (group word included) on out.
void print_help(FILE *out, const Command &command);

// Reports output that could not be written, with the reason when known
// (err not 0), on standard error; returns kFailed.
int write_error(int err);

// Wipes a secret in place before its memory is given back.
void wipe(std::string &secret);

}  // namespace cli
