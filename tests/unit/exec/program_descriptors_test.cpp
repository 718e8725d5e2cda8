// What a started program inherits: its three standard descriptors, each
// the file the call gave it, and none of the library's. Every form, both
// ways of creating the child, every placement of the caller's streams on
// the low descriptors (and of the caller's closed standard descriptors for
// the file forms), and the caller's descriptor table full but for what the
// call itself needs.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "capture.h"
#include "exec_test_support.h"

using namespace exec_test;

namespace {

// Descriptor number -> the file it names, as /proc shows it.
using Descriptors = std::map<int, std::string>;

std::string text_of(const Descriptors &fds) {
    std::string text;
    for (const auto &[fd, target] : fds) text += std::to_string(fd) + " " + target + "; ";
    return text.empty() ? "(none)" : text;
}

// The probe's report, without the probe's own program file: under
// qemu-user the kernel hands the emulator the program as an open
// descriptor (the lowest free one), which the emulator keeps. The library
// never opens the program. /proc names that file by its real path, which
// is not kProbe when kProbe is a link to it.
Descriptors read_report(const std::string &path) {
    static const std::string probe_file = [] {
        char *real = realpath(kProbe.c_str(), nullptr);
        const std::string file = real != nullptr ? real : kProbe;
        free(real);
        return file;
    }();
    Descriptors fds;
    std::istringstream lines(read_file(path));
    int fd;
    std::string target;
    // The target is the rest of the line: a path may hold blanks.
    while (lines >> fd && lines.get() == ' ' && std::getline(lines, target))
        if (target != probe_file) fds[fd] = target;
    return fds;
}

// What the caller's own descriptors above 2 without close-on-exec give
// every program it starts (what the test's parent left open).
Descriptors inherited_above_2() {
    Descriptors fds;
    std::istringstream lines(inheritable_fds());
    for (int fd; lines >> fd;) {
        char target[4096];
        const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
        target[n > 0 ? n : 0] = '\0';
        fds[fd] = target;
    }
    return fds;
}

// Opens path on descriptor `where` (0, 1 or 2, which must be free), or
// above 2 for kAbove2, from 20 on, so that the first numbers above 2 stay
// for what the library itself moves there; close-on-exec either way, as a
// careful caller opens its files, so that only what the library passes on
// reaches the program.
constexpr int kAbove2 = 3;
constexpr int kOwnAbove2From = 20;
int open_at(const std::string &path, int flags, int where) {
    const int fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0 || (where != kAbove2 && fd == where)) return fd;
    const int placed = where == kAbove2 ? fcntl(fd, F_DUPFD_CLOEXEC, kOwnAbove2From) : dup3(fd, where, O_CLOEXEC);
    close(fd);
    return placed;
}

// The caller's descriptors 0, 1 and 2 while a case runs: each closed or
// open on a file of its own (caller-0, caller-1, caller-2); the test's own
// come back afterwards.
class CallerStandardDescriptors {
public:
    CallerStandardDescriptors(const std::string &dir, const bool closed[3]) {
        fflush(nullptr);
        for (int fd = 0; fd < 3; ++fd) saved_[fd] = fcntl(fd, F_DUPFD_CLOEXEC, 10);
        for (int fd = 0; fd < 3; ++fd) {
            close(fd);
            if (!closed[fd] && open_at(dir + "/caller-" + std::to_string(fd), fd == 0 ? O_RDONLY : O_WRONLY, fd) == fd)
                fcntl(fd, F_SETFD, 0);
        }
    }
    ~CallerStandardDescriptors() {
        for (int fd = 0; fd < 3; ++fd) {
            dup2(saved_[fd], fd);
            close(saved_[fd]);
        }
    }
    CallerStandardDescriptors(const CallerStandardDescriptors &) = delete;
    CallerStandardDescriptors &operator=(const CallerStandardDescriptors &) = delete;

private:
    int saved_[3] = {-1, -1, -1};
};

// Every descriptor number below a limit of 64 in use, but for the closed
// standard ones and the `left_free` lowest numbers above 2 that were free;
// from_3: those must be 3 and up, the first numbers a copy made from 3
// takes.
class FullDescriptorTable {
public:
    FullDescriptorTable(int left_free, bool from_3) {
        getrlimit(RLIMIT_NOFILE, &saved_);
        struct rlimit lowered = saved_;
        lowered.rlim_cur = 64;
        setrlimit(RLIMIT_NOFILE, &lowered);
        filler_.reserve(64);
        const int null = open_at("/dev/null", O_RDONLY, kAbove2);
        if (null < 0) return;
        filler_.push_back(null);
        for (;;) {
            const int fd = fcntl(null, F_DUPFD_CLOEXEC, 3);
            if (fd < 0) {
                full_ = errno == EMFILE;
                break;
            }
            filler_.push_back(fd);
        }
        std::sort(filler_.begin(), filler_.end());
        for (int i = 0; i < left_free && !filler_.empty(); ++i) {
            full_ = full_ && (!from_3 || filler_.front() == 3 + i);
            close(filler_.front());
            filler_.erase(filler_.begin());
        }
    }
    ~FullDescriptorTable() {
        for (int fd : filler_) close(fd);
        setrlimit(RLIMIT_NOFILE, &saved_);
    }
    FullDescriptorTable(const FullDescriptorTable &) = delete;
    FullDescriptorTable &operator=(const FullDescriptorTable &) = delete;

    bool full() const { return full_; }

private:
    struct rlimit saved_ {};
    std::vector<int> filler_;
    bool full_ = false;
};

enum class Form { kArgvStreams, kLineStreams, kArgvFiles, kLineFiles };
const char *name_of(Form form) {
    switch (form) {
    case Form::kArgvStreams: return "execute_cmd_argv_debug";
    case Form::kLineStreams: return "execute_cmd_debug";
    case Form::kArgvFiles: return "execute_cmd_argv_with_io_debug";
    case Form::kLineFiles: return "execute_cmd_with_io_debug";
    }
    return "?";
}

int run_with_streams(Form form, const std::string &report, FILE *in, FILE *out, FILE *err) {
    if (form == Form::kArgvStreams) {
        Argv argv{"probe", "descriptors", report};
        return execute_cmd_argv_debug(kProbe.c_str(), argv.get(), in, out, err, nullptr);
    }
    const std::string line = kProbe + " descriptors " + report;
    return execute_cmd_debug(line.c_str(), in, out, err, nullptr);
}

// Which of the caller's descriptors 0, 1 and 2 were open when the call
// traced the program, its files open by then ("012" for all three).
std::string low_descriptors_while_running;
void note_low_descriptors(char *line) {
    if (strncmp(line, "  cmd: ", 7) != 0) return;
    low_descriptors_while_running.clear();
    for (int fd = 0; fd < 3; ++fd)
        if (fcntl(fd, F_GETFD) >= 0) low_descriptors_while_running += std::to_string(fd);
}

int run_with_files(Form form, const std::string &report, const char *in, const char *out, const char *err) {
    low_descriptors_while_running = "(not traced)";
    if (form == Form::kArgvFiles) {
        Argv argv{"probe", "descriptors", report};
        return execute_cmd_argv_with_io_debug(kProbe.c_str(), argv.get(), in, out, err, note_low_descriptors);
    }
    const std::string line = kProbe + " descriptors " + report;
    return execute_cmd_with_io_debug(line.c_str(), in, out, err, note_low_descriptors);
}

// Where the stream given for one target comes from: the standard stream
// object of that number (stdin, stdout, stderr), or a stream of the
// caller's own on that descriptor (0 to 2, or kAbove2).
struct Source {
    bool standard;
    int number;
};

struct StreamCase {
    Source given[3];
};

class ProgramDescriptors : public ExecTest {
protected:
    // What the test's parent left open without close-on-exec (CTest its
    // log on 3) moves above the numbers the full table frees, so that
    // those are free to free; the program still inherits it there.
    void SetUp() override {
        ExecTest::SetUp();
        for (const char *name : {"caller-0", "caller-1", "caller-2", "in", "out", "err"}) write_file(path(name), "");
        std::istringstream lines(inheritable_fds());
        for (int fd; lines >> fd;) {
            if (fd >= 64) continue;
            const int moved = fcntl(fd, F_DUPFD, kMovedInherited);
            if (moved < 0) continue;
            close(fd);
            moved_.emplace_back(fd, moved);
        }
        inherited_ = inherited_above_2();
    }
    void TearDown() override {
        for (const auto &[fd, moved] : moved_) {
            dup2(moved, fd);
            close(moved);
        }
        ExecTest::TearDown();
    }

    // The program's descriptors must be exactly `expected` and what the
    // caller's own inheritable descriptors give it; a mismatch is kept
    // with the case's name, reported once the test's streams are back.
    void check(const std::string &name, int result, Descriptors expected) {
        expected.insert(inherited_.begin(), inherited_.end());
        const Descriptors seen = read_report(path("report"));
        if (result != 0 || seen != expected)
            mismatches_.push_back(name + ": result " + std::to_string(result) + ", descriptors " + text_of(seen) +
                                  " instead of " + text_of(expected));
        unlink(path("report").c_str());
    }

    // What the program must see for a case of the stream forms: the
    // caller's table, then the redirections in order.
    Descriptors expected_for(const StreamCase &c) const {
        static const char *const kOwn[3] = {"in", "out", "err"};
        Descriptors expected;
        for (int fd = 0; fd < 3; ++fd) expected[fd] = path("caller-" + std::to_string(fd));
        for (int i = 0; i < 3; ++i) {
            const Source &s = c.given[i];
            if (!s.standard) expected[i] = path(kOwn[i]);
            else if (s.number != i) expected[i] = expected[s.number];
        }
        return expected;
    }

    void report_mismatches(int cases) {
        std::string shown;
        for (size_t i = 0; i < mismatches_.size() && i < 20; ++i) shown += "\n  " + mismatches_[i];
        EXPECT_TRUE(mismatches_.empty()) << mismatches_.size() << " of " << cases << " cases wrong, the first:" << shown;
        EXPECT_TRUE(no_child_left());
    }

    static constexpr int kMovedInherited = 200;
    std::vector<std::pair<int, int>> moved_;  // (where it was, where it is)
    Descriptors inherited_;
    std::vector<std::string> mismatches_;
};

// Every placement of the caller's three own streams: each above 2 or on a
// low descriptor of its own, which the caller's standard descriptor of
// that number then is not.
std::vector<StreamCase> every_own_stream_placement() {
    std::vector<StreamCase> cases;
    for (int in = 0; in <= kAbove2; ++in)
        for (int out = 0; out <= kAbove2; ++out)
            for (int err = 0; err <= kAbove2; ++err) {
                const bool distinct = (in == kAbove2 || (in != out && in != err)) && (out == kAbove2 || out != err);
                if (distinct) cases.push_back({{{false, in}, {false, out}, {false, err}}});
            }
    return cases;
}

std::string describe(const StreamCase &c) {
    static const char *const kStandard[3] = {"stdin", "stdout", "stderr"};
    static const char *const kTarget[3] = {"input", "output", "error"};
    std::string text;
    for (int i = 0; i < 3; ++i) {
        const Source &s = c.given[i];
        text += std::string(i ? ", " : "") + kTarget[i] + " ";
        text += s.standard ? kStandard[s.number]
                           : s.number == kAbove2 ? "own above 2" : "own on " + std::to_string(s.number);
    }
    return text;
}

// Each form with streams, SIGCHLD at its default and caught, the table not
// full and full (but for one number above 2 for each stream that the
// child moves out of the way): the program's descriptors 0, 1, 2 are what
// the contract says (a stream of the caller's on a low descriptor keeps
// its file; a standard stream in another place is that descriptor as the
// earlier redirections left it) and there is no other.
TEST_F(ProgramDescriptors, StreamFormsGiveTheProgramItsThreeStreamsAndNothingElse) {
    std::vector<StreamCase> cases = every_own_stream_placement();
    const Source above{false, kAbove2};
    cases.push_back({{{true, 0}, {true, 1}, {true, 2}}});
    cases.push_back({{{true, 0}, {true, 2}, {true, 1}}});
    cases.push_back({{{true, 0}, {true, 2}, {true, 2}}});
    cases.push_back({{above, {true, 2}, above}});
    cases.push_back({{above, {true, 2}, {true, 1}}});
    cases.push_back({{{true, 0}, {false, 2}, {true, 1}}});
    // Each standard stream given alone in another's place.
    for (int target = 0; target < 3; ++target)
        for (int standard = 0; standard < 3; ++standard)
            if (standard != target) {
                StreamCase c{{above, above, above}};
                c.given[target] = {true, standard};
                cases.push_back(c);
            }
    static const char *const kOwn[3] = {"in", "out", "err"};
    int count = 0;
    for (Form form : {Form::kArgvStreams, Form::kLineStreams})
        for (Sigchld setup : kBothSigchldSetups)
            for (bool full : {false, true})
                for (const StreamCase &c : cases) {
                    ++count;
                    const std::string name = std::string(name_of(form)) + ", " + exec_test::describe(setup) + ", " +
                                             (full ? "table full, " : "") + describe(c);
                    const SigchldSetup sigchld(setup);
                    bool taken[3] = {false, false, false};
                    int moves = 0;
                    for (int i = 0; i < 3; ++i) {
                        const Source &s = c.given[i];
                        if (s.standard || s.number == kAbove2) continue;
                        taken[s.number] = true;
                        moves += s.number != i;
                    }
                    int result = -100;
                    bool filled = true;
                    {
                        const CallerStandardDescriptors caller(dir_, taken);
                        FILE *const standard[3] = {stdin, stdout, stderr};
                        FILE *streams[3] = {stdin, stdout, stderr};
                        std::vector<FILE *> own;
                        for (int i = 0; i < 3; ++i) {
                            if (c.given[i].standard) {
                                streams[i] = standard[c.given[i].number];
                                continue;
                            }
                            const int fd = open_at(path(kOwn[i]), i == 0 ? O_RDONLY : O_WRONLY, c.given[i].number);
                            streams[i] = fd < 0 ? nullptr : fdopen(fd, i == 0 ? "r" : "w");
                            own.push_back(streams[i]);
                        }
                        if (streams[0] && streams[1] && streams[2]) {
                            std::optional<FullDescriptorTable> table;
                            if (full) table.emplace(moves, true);
                            filled = !table || table->full();
                            result = run_with_streams(form, path("report"), streams[0], streams[1], streams[2]);
                        }
                        for (FILE *stream : own)
                            if (stream) fclose(stream);
                    }
                    if (!filled) mismatches_.push_back(name + ": the table could not be filled");
                    check(name, result, expected_for(c));
                }
    report_mismatches(count);
}

// Each form with files, SIGCHLD at its default and caught, the table not
// full and full (but for one number above 2 per file the call opens):
// with any of the caller's standard descriptors closed, each given file
// is the program's standard descriptor of its target, a target without a
// file keeps the caller's descriptor (or has none, as the caller), and no
// file of the library's reaches the program otherwise. The files never
// take a standard descriptor that the caller left closed, where another
// thread or a handler of the caller's would write into them.
TEST_F(ProgramDescriptors, FileFormsGiveTheProgramItsThreeFilesAndNothingElse) {
    enum class Err { kNone, kOwn, kSharedWithOutput };
    struct FileCase {
        bool in, out;
        Err err;
    };
    std::vector<FileCase> given;
    for (bool in : {false, true})
        for (bool out : {false, true})
            for (Err err : {Err::kNone, Err::kOwn, Err::kSharedWithOutput})
                if (err != Err::kSharedWithOutput || out) given.push_back({in, out, err});
    const std::string in = path("in"), out = path("out"), err = path("err");
    int count = 0;
    for (Form form : {Form::kArgvFiles, Form::kLineFiles})
        for (Sigchld setup : kBothSigchldSetups)
            for (bool full : {false, true})
                for (int closed_set = 0; closed_set < 8; ++closed_set)
                    for (const FileCase &c : given) {
                        ++count;
                        const bool closed[3] = {(closed_set & 1) != 0, (closed_set & 2) != 0, (closed_set & 4) != 0};
                        std::string name = std::string(name_of(form)) + ", " + exec_test::describe(setup) + ", " +
                                           (full ? "table full, " : "") + "closed:";
                        std::string open_low;
                        for (int fd = 0; fd < 3; ++fd) {
                            if (closed[fd]) name += " " + std::to_string(fd);
                            else open_low += std::to_string(fd);
                        }
                        name += std::string(", files:") + (c.in ? " input" : "") + (c.out ? " output" : "") +
                                (c.err == Err::kOwn ? " error" : c.err == Err::kSharedWithOutput ? " error=output" : "");
                        Descriptors expected;
                        for (int fd = 0; fd < 3; ++fd)
                            if (!closed[fd]) expected[fd] = path("caller-" + std::to_string(fd));
                        if (c.in) expected[0] = in;
                        if (c.out) expected[1] = out;
                        if (c.err != Err::kNone) expected[2] = c.err == Err::kOwn ? err : out;
                        const char *err_path = c.err == Err::kOwn               ? err.c_str()
                                               : c.err == Err::kSharedWithOutput ? out.c_str()
                                                                                 : nullptr;
                        const SigchldSetup sigchld(setup);
                        int result = -100;
                        bool filled = true;
                        {
                            const CallerStandardDescriptors caller(dir_, closed);
                            std::optional<FullDescriptorTable> table;
                            if (full) table.emplace(c.in + c.out + (c.err == Err::kOwn), true);
                            filled = !table || table->full();
                            result = run_with_files(form, path("report"), c.in ? in.c_str() : nullptr,
                                                    c.out ? out.c_str() : nullptr, err_path);
                        }
                        if (!filled) mismatches_.push_back(name + ": the table could not be filled");
                        if (low_descriptors_while_running != open_low)
                            mismatches_.push_back(name + ": descriptors " + low_descriptors_while_running +
                                                  " open while the program ran, not " + open_low);
                        check(name, result, expected);
                    }
    report_mismatches(count);
}

}  // namespace
