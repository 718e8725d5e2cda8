#include "tool_runner.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "capture.h"
#include "test_kit.h"
#include "tool_emulator.h"

namespace {

const std::vector<std::string> kEmulator = {LCUTIL_TOOL_EMULATOR_WORDS};

// A fresh directory for the streams of one run.
std::string scratch_dir() {
    char path[] = "/tmp/tool-run.XXXXXX";
    return mkdtemp(path) ? path : "/tmp";
}

void sleep_ms(int ms) {
    timespec ts = {0, ms * 1000000L};
    nanosleep(&ts, nullptr);
}

// Never returns, so a forked child cannot run on into the test's own code. execv does not search
// PATH, so argv must be non-empty and start with a path. On failure _exit gives 127 without
// running the exit handlers inherited from the test process.
[[noreturn]] void exec_or_die(const std::vector<std::string> &argv) {
    std::vector<char *> v;
    for (const std::string &a : argv) v.push_back(const_cast<char *>(a.c_str()));
    v.push_back(nullptr);
    execv(v[0], v.data());
    fprintf(stderr, "cannot run %s: %s\n", v[0], strerror(errno));
    _exit(127);
}

}  // namespace

namespace {

// Where the tool's standard output goes, and what else it inherits.
struct Output {
    bool own_file = true;            // a file of the run, read back into ToolRun::out
    const char *path = nullptr;      // otherwise this file, or closed when null
    bool ignore_sigchld = false;
};

ToolRun run(const std::vector<std::string> &args, const std::string &input, const std::vector<std::string> &env,
            const Output &output) {
    const std::string dir = scratch_dir();
    const std::string in_path = dir + "/in", out_path = dir + "/out", err_path = dir + "/err";
    FILE *f = fopen(in_path.c_str(), "w");
    if (f) {
        fwrite(input.data(), 1, input.size(), f);
        fclose(f);
    }
    std::vector<std::string> argv = kEmulator;
    // Under a user-mode emulator a preload is the emulated program's, not
    // the emulator's own.
    std::vector<std::string> own_env;
    for (const std::string &e : env) {
        if (!argv.empty() && e.rfind("LD_PRELOAD=", 0) == 0) argv.insert(argv.end(), {"-E", e});
        else own_env.push_back(e);
    }
    argv.push_back(LCUTIL_TOOL);
    argv.insert(argv.end(), args.begin(), args.end());

    ToolRun run;
    fflush(nullptr);
    run.pid = fork();
    if (run.pid == 0) {
        const int in = open(in_path.c_str(), O_RDONLY);
        const char *out_target = output.own_file ? out_path.c_str() : output.path;
        const int out = out_target ? open(out_target, O_WRONLY | O_CREAT | O_TRUNC, 0600) : -1;
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || (out_target && out < 0) || err < 0) _exit(127);
        dup2(in, 0);
        dup2(err, 2);
        if (out_target) dup2(out, 1);
        else close(1);
        // Only the three standard descriptors reach the tool: with standard
        // output closed, the lowest free descriptor must be 1.
        for (const int fd : {in, out, err}) {
            if (fd > 2) close(fd);
        }
        for (const std::string &e : own_env) putenv(const_cast<char *>(e.c_str()));
        if (output.ignore_sigchld) signal(SIGCHLD, SIG_IGN);
        exec_or_die(argv);
    }
    int status = 0;
    while (waitpid(run.pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.signalled = WIFSIGNALED(status);
    run.status = run.signalled ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    run.out = read_file(out_path);
    run.err = read_file(err_path);
    for (const std::string &p : {in_path, out_path, err_path}) unlink(p.c_str());
    rmdir(dir.c_str());
    return run;
}

}  // namespace

ToolRun run_tool(const std::vector<std::string> &args, const std::string &input,
                 const std::vector<std::string> &env) {
    return run(args, input, env, Output{});
}

ToolRun run_tool_writing_to(const std::vector<std::string> &args, const char *stdout_path) {
    return run(args, "", {}, Output{false, stdout_path, false});
}

ToolRun run_tool_ignoring_sigchld(const std::vector<std::string> &args, const std::string &input,
                                  const std::vector<std::string> &env) {
    return run(args, input, env, Output{true, nullptr, true});
}

Peer::Peer(const std::vector<std::string> &argv, const std::string &output_path) : output_path_(output_path) {
    // An earlier peer's output must not be read as this one's before the
    // child has truncated the file.
    unlink(output_path.c_str());
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        const int out = open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0) _exit(127);
        dup2(out, 1);
        // The desk's programs are built for the same machine as the tool.
        std::vector<std::string> full = kEmulator;
        full.insert(full.end(), argv.begin(), argv.end());
        exec_or_die(full);
    }
}

Peer::~Peer() {
    // After a failed fork pid_ is -1, and kill with -1 would signal every process the test may
    // reach.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

std::string Peer::output() const { return read_file(output_path_); }

bool Peer::wait_for(const std::string &text, int ms) const {
    // Counts sleeps, not elapsed time: the default 5000 gives up to 251 looks, and ms of 0 still
    // looks once.
    for (int waited = 0; waited <= ms; waited += 20) {
        if (output().find(text) != std::string::npos) return true;
        sleep_ms(20);
    }
    return false;
}

std::string field(const std::string &text, const std::string &key) {
    const std::string marker = key + "=";
    size_t at = 0;
    while ((at = text.find(marker, at)) != std::string::npos) {
        // The key must begin a word. In "src=7 rc=5" the key "rc" first matches inside "src" at 1
        // and is passed over; the match at 6 follows a blank, so the result is "5".
        if (at == 0 || text[at - 1] == ' ' || text[at - 1] == '\n') break;
        at += marker.size();
    }
    if (at == std::string::npos) return "";
    const size_t start = at + marker.size();
    const size_t end = text.find_first_of(" \n", start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}
