// Runs the lcutil command as a shell would, and the desk peers it talks to.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

struct ToolRun {
    int status = -1;     // the exit status; 128 + signal when it was killed
    bool signalled = false;
    pid_t pid = -1;      // the process that ran the tool
    std::string out;
    std::string err;
};

// Runs lcutil with args; input is its standard input, env entries
// ("NAME=value") are added to its environment.
ToolRun run_tool(const std::vector<std::string> &args, const std::string &input = "",
                 const std::vector<std::string> &env = {});

// Runs lcutil with args and its standard output on the file at stdout_path
// ("/dev/full": a full disk), or closed when stdout_path is null; ToolRun's
// out is then empty.
ToolRun run_tool_writing_to(const std::vector<std::string> &args, const char *stdout_path);

// As run_tool, started by a caller that ignores SIGCHLD: the ignored
// disposition is inherited across exec.
ToolRun run_tool_ignoring_sigchld(const std::vector<std::string> &args, const std::string &input = "",
                                  const std::vector<std::string> &env = {});

// A program of the desk running beside the test (under the emulator of a
// cross build, as the tool), its standard output in a file; it is
// stopped (SIGTERM, then waited for) when the object goes away.
class Peer {
public:
    Peer(const std::vector<std::string> &argv, const std::string &output_path);
    ~Peer();
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    // Waits until the output holds text (at most ms milliseconds).
    bool wait_for(const std::string &text, int ms = 5000) const;
    std::string output() const;

private:
    pid_t pid_ = -1;
    std::string output_path_;
};

// The text between "key=" and the next blank or newline, or "" when absent.
std::string field(const std::string &text, const std::string &key);
