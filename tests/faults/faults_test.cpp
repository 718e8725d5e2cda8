// Every exported function on the paths its tests drive, with each call it
// makes of the C library failing in turn: the first call of a kind, then the
// second, and so on until the function completes without reaching that call.
// Each failure must be survived: no crash, no descriptor, child, heap block
// or mapping left over, a failure reported (or the result that the interface
// documents for that failure), and no effect that the interface rules out.
// A table per function shows what was injected.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <functional>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "injector.h"
#include "desk_consumer.h"
#include "lcutil/lcutil.h"
#include "process_snapshot.h"
#include "zel_sim.h"

namespace {

using faults::Expect;
using faults::points;
using lcutil_test::describe;
using lcutil_test::open_descriptors;

constexpr uint32_t kPmNode = 0xfe000000u;
constexpr uint32_t kPmSap = 924;
constexpr uint32_t kOpAnswered = 5201;
constexpr uint32_t kOpNobody = 5204;
constexpr uint32_t kOpTimeZone = 3102;
constexpr int kPipeChild = 7;
constexpr char kKeepAlivePipe[] = "/.procmgr_pipes/procmgr_child.7";
constexpr char kWork[] = "/tmp/faults";
constexpr char kSupUser[] = "lcftp";
constexpr char kSupPassword[] = "desk-supervisor";
// A run whose calls keep being reached has gone wrong: stop there.
constexpr int kMostCallsOfOnePoint = 200;
constexpr int kRepeatsOfAGrowth = 3;

std::string work(const char *name) { return std::string(kWork) + "/" + name; }

void write_file(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    fputs(text.c_str(), f);
    fclose(f);
}

std::string read_file(const std::string &path) {
    std::string text;
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr) return "(missing)";
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
    return text;
}

// A failure that the interface does not report: the result it documents
// instead, for the injected call's number n.
struct Unreported {
    const char *call;  // nullptr: any call
    std::function<bool(int n)> applies;
    int result;
    const char *reason;
    bool leaves_child = false;  // the child cannot be waited for once the wait failed
};

std::function<bool(int)> every() {
    return [](int) { return true; };
}
std::function<bool(int)> before(int last) {
    return [last](int n) { return n < last; };
}
std::function<bool(int)> from(int first) {
    return [first](int n) { return n >= first; };
}

// What a failed wait leaves: the kernel still holds the child, which only
// that wait would have reaped; the harness reaps it.
Unreported failed_wait() {
    return {"waitpid", every(), -1, "the failed wait is reported; the child it would have reaped is reaped here",
            true};
}

struct Case {
    const char *function;
    const char *path;  // which path of it, for the table
    int expected;      // the result without any injected failure
    std::function<int()> run;
    std::function<void()> prepare = [] {};
    // "" when the effects after a run with the result and the injected call
    // (nullptr: none) are what the interface allows.
    std::function<std::string(int result, const char *call)> effects = [](int, const char *) {
        return std::string();
    };
    std::vector<Unreported> unreported = {};
};

// The per-function table.
struct Row {
    struct Exception {
        int first, last, result;
        std::string reason;
    };
    std::string call;
    int injected = 0;
    int survived = 0;
    std::vector<Exception> exceptions;

    // Consecutive calls with the same documented result share a line.
    void note_exception(int n, int result, const std::string &reason) {
        if (!exceptions.empty()) {
            Exception &last = exceptions.back();
            if (last.last == n - 1 && last.result == result && last.reason == reason) {
                last.last = n;
                return;
            }
        }
        exceptions.push_back({n, n, result, reason});
    }
};

std::string describe(const Row::Exception &e) {
    const std::string calls = e.first == e.last ? "call " + std::to_string(e.first)
                                                : "calls " + std::to_string(e.first) + "-" + std::to_string(e.last);
    return calls + ": result " + std::to_string(e.result) + ", " + e.reason;
}

// The heap blocks live in the process, as the project's preload counts them.
long live_heap_blocks() {
    using Count = long (*)();
    static const auto count = reinterpret_cast<Count>(dlsym(RTLD_DEFAULT, "lcutil_fault_calls_live_blocks"));
    return count != nullptr ? count() : -1;
}

bool is_kept_pipe(const std::string &target) { return target.find("/.procmgr_pipes/") != std::string::npos; }

// The descriptors, without the keep-alive pipe, which the library keeps
// open by design between calls.
std::map<int, std::string> descriptors_besides_kept_pipe() {
    std::map<int, std::string> fds = open_descriptors();
    std::erase_if(fds, [](const auto &entry) { return is_kept_pipe(entry.second); });
    return fds;
}

// The library's own output goes to a file while it runs, so that the log
// shows the tables.
class QuietOutput {
public:
    QuietOutput() {
        fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        const int sink = open(work("library-output.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        dup2(sink, STDOUT_FILENO);
        close(sink);
    }
    ~QuietOutput() {
        fflush(stdout);
        clearerr(stdout);  // a failed write of the library's must not stay on the stream
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }
    QuietOutput(const QuietOutput &) = delete;
    QuietOutput &operator=(const QuietOutput &) = delete;

private:
    int saved_ = -1;
};

class FaultInjection : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!getenv("CARD_SANDBOX")) return;
        // The programs the library starts are not injected into.
        unsetenv("LD_PRELOAD");
        setenv("ZEL_SIM_RECV_TIMEOUT_MS", "30", 1);
        setenv("SYSLOG_SIM_LOG", "/tmp/faults-relay.log", 1);
        server_up_ = system(DESK_FTPD " start") == 0;
        mkdir(kWork, 0755);
        write_file("/srv/sup/faults.bin", std::string(4096, 'f'));
        mkdir("/srv/sup/images", 0755);
        write_file("/srv/sup/images/lc.img", std::string(8192, 'i'));
        write_file(work("input.txt"), std::string(3000, 'x'));
        write_file(work("script.sh"), "echo from the script\n");
        write_file("/.info", "image 1.0\n");
        mkfifo(kKeepAlivePipe, 0600);
        started_ = faults::start(&why_not_started_);
    }
    static void TearDownTestSuite() {
        if (server_up_) system(DESK_FTPD " stop");
        server_up_ = false;
        // The calls that no function makes in the parent: the children
        // and their clone use the library's own system-call instructions,
        // so children come from no fork and no clone of the C library.
        std::string never;
        for (size_t point = 0; point < points().size(); ++point)
            if (!reached_by_any_[point]) never += std::string(never.empty() ? "" : ", ") + points()[point].call;
        if (!never.empty() && started_) printf("\ncalls that no function reached: %s\n", never.c_str());
    }

    void SetUp() override {
        if (!getenv("CARD_SANDBOX")) GTEST_SKIP() << "runs inside sim/sandbox/card-sandbox";
        ASSERT_TRUE(started_) << why_not_started_;
        ASSERT_TRUE(server_up_) << "the desk FTP server did not start";
        pipe_reader_ = open(kKeepAlivePipe, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(pipe_reader_, 0);
        caller_ = zel_bind(2, -1, nullptr, "faults caller");
        ASSERT_GE(caller_, 0);
        pm_ = zel_sim_bind_at(kPmNode, kPmSap, "faults pm");
        ASSERT_GE(pm_, 0);
        umask(022);
    }
    void TearDown() override {
        if (pm_ >= 0) zel_unbind(pm_, 0);
        if (caller_ >= 0) zel_unbind(caller_, 0);
        if (pipe_reader_ >= 0) close(pipe_reader_);
    }

    static void drain(int32_t handle) {
        zel_msg msg;
        while (zel_sim_recv_for(handle, &msg, 0, 0) == 0) zel_drop(handle, &msg);
    }

    // Everything in the keep-alive pipe since the last look.
    std::string pipe_bytes() const {
        std::string bytes;
        char buf[512];
        ssize_t n;
        while ((n = read(pipe_reader_, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<size_t>(n));
        return bytes;
    }

    // The run of one case under every failure; the table of its function.
    void inject_into(const Case &c) {
        // FAULTS_FUNCTION=name runs the cases of that function alone.
        const char *only = getenv("FAULTS_FUNCTION");
        if (only != nullptr && strcmp(only, c.function) != 0) return;
        SCOPED_TRACE(std::string(c.function) + ", " + c.path);
        // The first run settles what the library opens or allocates once.
        c.prepare();
        int first;
        {
            const QuietOutput quiet;
            first = c.run();
        }
        ASSERT_EQ(first, c.expected) << "without any failure";
        ASSERT_EQ(c.effects(first, nullptr), "") << "without any failure";
        lcutil_test::reap_children();
        drain(pm_);

        c.prepare();
        std::vector<int> calls;
        {
            const QuietOutput quiet;
            calls = faults::count_calls([&] { ASSERT_EQ(c.run(), c.expected) << "while counting"; });
        }
        ASSERT_EQ(c.effects(c.expected, nullptr), "");
        drain(pm_);

        std::vector<Row> rows;
        for (size_t point = 0; point < points().size(); ++point) {
            if (calls[point] == 0) continue;
            reached_by_any_[point] = true;
            Row row;
            row.call = points()[point].call;
            for (int n = 1;; ++n) {
                if (n > kMostCallsOfOnePoint) {
                    ADD_FAILURE() << c.function << " (" << c.path << ") keeps reaching " << points()[point].call;
                    break;
                }
                std::string fault;
                const bool reached = inject_once(c, point, n, &row, &fault);
                if (!reached) break;
                ++row.injected;
                if (fault.empty()) {
                    ++row.survived;
                } else {
                    ADD_FAILURE() << c.function << " (" << c.path << "): call " << n << " of "
                                  << points()[point].call << " failing: " << fault;
                }
            }
            rows.push_back(row);
        }
        print_table(c, rows);
    }

    // One run with the nth call of the point failing; false when the run
    // did not reach it. fault describes what went wrong.
    bool inject_once(const Case &c, size_t point, int n, Row *row, std::string *fault) {
        const faults::Point &p = points()[point];
        c.prepare();
        const std::map<int, std::string> fds_before = descriptors_besides_kept_pipe();
        long heap_before = live_heap_blocks();
        size_t mapped_before = lcutil_test::mapped_bytes();

        int result = 0;
        bool reached;
        {
            const QuietOutput quiet;
            reached = faults::fail_nth(point, n, [&] { result = c.run(); });
        }
        drain(pm_);
        if (!reached) return false;

        // What the run left, measured before anything here allocates.
        bool heap_kept = heap_settles_at(heap_before);
        long heap_after = live_heap_blocks();
        const std::map<int, std::string> fds_after = descriptors_besides_kept_pipe();
        size_t mapped_after = lcutil_test::mapped_bytes();
        const std::vector<pid_t> children = lcutil_test::reap_children();
        const int first_result = result;
        // libfiu and glibc fill caches and tables of their own when a failure
        // first takes a path (libfiu keeps the error state of failed streams);
        // a leak grows again every time the same failure is repeated.
        for (int again = 0; again < kRepeatsOfAGrowth && (!heap_kept || mapped_after != mapped_before); ++again) {
            repeat(c, point, n, &heap_before, &mapped_before, &result);
            heap_kept = heap_settles_at(heap_before);
            heap_after = live_heap_blocks();
            mapped_after = lcutil_test::mapped_bytes();
            lcutil_test::reap_children();
            if (result != first_result) problems_on_repeat_ = "the same failure gave another result; ";
        }

        const Unreported *documented = nullptr;
        for (const Unreported &u : c.unreported) {
            if (p.expect == Expect::kRetried) break;
            if ((u.call == nullptr || p.call == std::string(u.call)) && u.applies(n)) {
                documented = &u;
                break;
            }
        }

        std::string problems = std::move(problems_on_repeat_);
        problems_on_repeat_.clear();
        if (!children.empty() && !(documented != nullptr && documented->leaves_child))
            problems += "a child was left unreaped; ";
        if (p.expect == Expect::kRetried) {
            if (result != c.expected) problems += "the retried call gave " + std::to_string(result) + "; ";
        } else if (documented != nullptr) {
            if (result != documented->result)
                problems += "result " + std::to_string(result) + ", documented " + std::to_string(documented->result) + "; ";
        } else if (result == c.expected) {
            problems += "reported as success (" + std::to_string(result) + "); ";
        }
        if (fds_after != fds_before)
            problems += "descriptors before:\n" + describe(fds_before) + "after:\n" + describe(fds_after);
        if (!heap_kept)
            problems += "live heap blocks " + std::to_string(heap_before) + " -> " + std::to_string(heap_after) + "; ";
        if (mapped_after != mapped_before)
            problems += "mappings " + std::to_string(mapped_before) + " -> " + std::to_string(mapped_after) + " bytes; ";
        const std::string effects = c.effects(result, p.call);
        if (!effects.empty()) problems += effects;

        if (documented != nullptr && problems.empty()) row->note_exception(n, result, documented->reason);
        *fault = problems;
        return true;
    }

    void repeat(const Case &c, size_t point, int n, long *heap_before, size_t *mapped_before, int *result) {
        c.prepare();
        *heap_before = live_heap_blocks();
        *mapped_before = lcutil_test::mapped_bytes();
        const QuietOutput quiet;
        faults::fail_nth(point, n, [&] { *result = c.run(); });
        drain(pm_);
    }

    // Another thread (the consumer's) may still be freeing what it used.
    static bool heap_settles_at(long expected) {
        for (int attempt = 0; attempt < 20; ++attempt) {
            if (live_heap_blocks() == expected) return true;
            usleep(5000);
        }
        return false;
    }

    static void print_table(const Case &c, const std::vector<Row> &rows) {
        printf("\n%s (%s)\n", c.function, c.path);
        if (rows.empty()) {
            printf("  makes none of the injected calls\n");
            return;
        }
        printf("  %-16s %8s %8s  %s\n", "call", "injected", "survived", "exceptions");
        for (const Row &row : rows) {
            printf("  %-16s %8d %8d  %s\n", row.call.c_str(), row.injected, row.survived,
                   row.exceptions.empty() ? "-" : describe(row.exceptions.front()).c_str());
            for (size_t i = 1; i < row.exceptions.size(); ++i)
                printf("  %36s%s\n", "", describe(row.exceptions[i]).c_str());
        }
        fflush(stdout);
    }

    std::string problems_on_repeat_;
    static std::vector<bool> reached_by_any_;
    static bool server_up_;
    static bool started_;
    static std::string why_not_started_;
    int pipe_reader_ = -1;
    int32_t caller_ = -1;
    int32_t pm_ = -1;
};

std::vector<bool> FaultInjection::reached_by_any_(points().size(), false);
bool FaultInjection::server_up_ = false;
bool FaultInjection::started_ = false;
std::string FaultInjection::why_not_started_;

TEST_F(FaultInjection, ProcessManagerFamily) {
    struct Named {
        const char *name;
        std::function<int()> call;
    };
    const std::vector<Named> requests = {
        {"proc_mgr_zel_shutdown_pm", [] { return proc_mgr_zel_shutdown_pm(); }},
        {"proc_mgr_zel_partial_stop", [] { return proc_mgr_zel_partial_stop(); }},
        {"proc_mgr_zel_partial_start", [] { return proc_mgr_zel_partial_start(); }},
        {"proc_mgr_zel_hb_on", [] { return proc_mgr_zel_hb_on(0xFFFFFFFFu); }},
        {"proc_mgr_zel_hb_off", [] { return proc_mgr_zel_hb_off(1); }},
        {"proc_mgr_zel_start_app", [] { return proc_mgr_zel_start_app("/lc/ulon/bin/fwd", 16); }},
        {"proc_mgr_zel_stop_app", [] { return proc_mgr_zel_stop_app("/lc/ulon/bin/fwd", 16); }},
        {"proc_mgr_zel_start_ent", [] { return proc_mgr_zel_start_ent("/lc/ulon/bin/fwd", 16); }},
        {"proc_mgr_zel_stop_ent", [] { return proc_mgr_zel_stop_ent("/lc/ulon/bin/fwd", 16); }},
        {"proc_mgr_zel_load_conf", [] { return proc_mgr_zel_load_conf("/lc/ulon/conf", 13); }},
    };
    for (const Named &r : requests) inject_into({r.name, "delivered", 0, r.call});
    inject_into({"proc_mgr_zel_unload_conf", "unsupported", -1, [] { return proc_mgr_zel_unload_conf("/lc/ulon/conf", 13); }});

    inject_into({"proc_mgr_process_message_init", "set-up", 0, [this] { return proc_mgr_process_message_init(caller_); }});

    // A time-zone message: TZ afterwards is the old value or the new one.
    // The message is received within the run, since the call releases it.
    const auto old_zone = [] { setenv("TZ", "GMT", 1); };
    const auto offer = [this](const void *payload, uint32_t len) {
        return [this, payload, len] {
            zel_addr self;
            zel_msg message;
            if (zel_sim_handle_addr(caller_, &self) != 0 ||
                zel_send(caller_, &self, kOpTimeZone, payload, len, nullptr, 0, 0) < 0 ||
                zel_sim_recv_for(caller_, &message, 0, 1000) != 0)
                return -100;  // no message to offer
            return proc_mgr_process_message(caller_, &message);
        };
    };
    const auto tz_is = [](const char *changed) {
        return [changed](int, const char *call) {
            const char *tz = getenv("TZ");
            const std::string now = tz != nullptr ? tz : "(unset)";
            if (now == changed || (call != nullptr && now == "GMT")) return std::string();
            return "TZ is " + now + "; ";
        };
    };
    const std::vector<Unreported> tz_unreported = {
        {"setenv", every(), 0, "a failed change of TZ is not reported"},
        {"malloc", every(), 0, "a failed change of TZ is not reported"},
    };
    inject_into({"proc_mgr_process_message", "terminated payload", 0, offer("UTC", 4), old_zone, tz_is("UTC"),
                 tz_unreported});
    inject_into({"proc_mgr_process_message", "payload without terminator", 0, offer("EST5EDT", 7), old_zone,
                 tz_is("EST5EDT"), tz_unreported});

    // Keep-alive: a record reported as sent is whole, and only such records
    // reach the pipe.
    const auto whole_record = [this](int result, const char *) {
        const std::string bytes = pipe_bytes();
        if (result != 0) return std::string();
        struct {
            int32_t child, value, pid;
        } record;
        if (bytes.size() != sizeof record) return "the pipe holds " + std::to_string(bytes.size()) + " bytes; ";
        memcpy(&record, bytes.data(), sizeof record);
        if (record.child != kPipeChild || record.value != 42 || record.pid != getpid())
            return std::string("the record is not the one sent; ");
        return std::string();
    };
    inject_into({"proc_send_keep_alive", "pipe open", 0, [] { return proc_send_keep_alive(kPipeChild, 42); },
                 [] {}, whole_record});
    // A failed write closes the pipe, so the next call opens it anew.
    size_t write_point = 0;
    while (write_point < points().size() && points()[write_point].call != std::string("write")) ++write_point;
    ASSERT_LT(write_point, points().size());
    const auto close_pipe = [this, write_point] {
        {
            const QuietOutput quiet;
            faults::fail_nth(write_point, 1, [] { proc_send_keep_alive(kPipeChild, 0); });
        }
        pipe_bytes();
    };
    inject_into({"proc_send_keep_alive", "pipe opened anew", 0, [] { return proc_send_keep_alive(kPipeChild, 42); },
                 close_pipe, whole_record});

    uint32_t status = 0;
    const lcutil_test::DeskConsumer consumer("faults consumer", {kOpAnswered});
    inject_into({"zel_multi_sap_notify", "answered", 0,
                 [&] { return zel_multi_sap_notify(caller_, kOpAnswered, "refresh", 8, 3, &status); }});
    inject_into({"zel_multi_sap_notify", "no consumer", 0,
                 [&] { return zel_multi_sap_notify(caller_, kOpNobody, "refresh", 8, 1, &status); }});
}

// The files opened for a child hold nothing of the library's own: what it
// wrote was flushed before the child ran.
Unreported child_file_close() {
    return {"fclose", every(), 0, "closing a file the child wrote loses nothing of the call's; the child's result stands"};
}

TEST_F(FaultInjection, ExecFamily) {
    static char true_path[] = "/bin/true";
    static char *true_argv[] = {true_path, nullptr};
    inject_into({"execute_cmd_argv_debug", "child created directly", 0,
                 [] { return execute_cmd_argv_debug(true_path, true_argv, stdin, stdout, stderr, nullptr); },
                 [] {}, [](int, const char *) { return std::string(); }, {failed_wait()}});

    // With SIGCHLD ignored an intermediate child starts the program and
    // writes its status into the library's own mapping.
    inject_into({"execute_cmd_argv_debug", "SIGCHLD ignored", 0,
                 [] {
                     struct sigaction ignore {}, previous {};
                     ignore.sa_handler = SIG_IGN;
                     sigaction(SIGCHLD, &ignore, &previous);
                     const int result = execute_cmd_argv_debug(true_path, true_argv, stdin, stdout, stderr, nullptr);
                     sigaction(SIGCHLD, &previous, nullptr);
                     return result;
                 },
                 [] {}, [](int, const char *) { return std::string(); },
                 {failed_wait()}});

    inject_into({"execute_cmd_debug", "split and run", 0,
                 [] { return execute_cmd_debug("/bin/true two words", stdin, stdout, stderr, nullptr); }, [] {},
                 [](int, const char *) { return std::string(); },
                 {failed_wait(), {"malloc", every(), 0, "no memory for the copy of the line: 0, nothing runs"}}});

    // The child copies the input into the output: a success shows it whole.
    const std::string input = work("input.txt"), output = work("output.txt"), error = work("error.txt");
    const auto fresh_output = [output] { unlink(output.c_str()); };
    const auto output_is_input = [input, output](int result, const char *) {
        if (result != 0 || read_file(output) == read_file(input)) return std::string();
        return std::string("the output is not the input; ");
    };
    static char cat_path[] = "/bin/cat";
    static char *cat_argv[] = {cat_path, nullptr};
    inject_into({"execute_cmd_argv_with_io_debug", "three files", 0,
                 [&] {
                     return execute_cmd_argv_with_io_debug(cat_path, cat_argv, input.c_str(), output.c_str(),
                                                           error.c_str(), nullptr);
                 },
                 fresh_output, output_is_input, {failed_wait(), child_file_close()}});
    // Without memory for the copy of the line nothing runs.
    const auto output_is_input_or_nothing_ran = [output, output_is_input](int result, const char *call) {
        if (call != nullptr && call == std::string("malloc"))
            return read_file(output).empty() ? std::string() : std::string("the command ran; ");
        return output_is_input(result, call);
    };
    inject_into({"execute_cmd_with_io_debug", "output and error shared", 0,
                 [&] { return execute_cmd_with_io_debug("/bin/cat", input.c_str(), output.c_str(), output.c_str(), nullptr); },
                 fresh_output, output_is_input_or_nothing_ran,
                 {failed_wait(), child_file_close(),
                  {"malloc", every(), 0, "no memory for the copy of the line: 0, nothing runs"}}});

    // cat_file: a copy reported whole is whole.
    const std::string copy = work("copy.txt");
    inject_into({"cat_file", "three reads", 0,
                 [input, copy] {
                     FILE *out = fopen(copy.c_str(), "w");
                     const int result = cat_file(input.c_str(), out);
                     fclose(out);
                     return result;
                 },
                 [] {},
                 [input, copy](int result, const char *call) {
                     if (result != 0 || (call != nullptr && call == std::string("fwrite"))) return std::string();
                     return read_file(copy) == read_file(input) ? std::string() : std::string("the copy is cut; ");
                 },
                 {{"fwrite", every(), 0, "a failed write to the caller's stream is not reported"}}});

    // The header: its image information comes from two files whose failures
    // leave it out; the log itself must be written.
    const std::string header = work("header.log");
    inject_into({"display_hdr", "to a file", 0, [header] { return display_hdr("script", header.c_str()); }, [] {},
                 [header](int result, const char *) {
                     if (result != 0 || read_file(header).find("Output of Script file script") != std::string::npos)
                         return std::string();
                     return std::string("the header is missing; ");
                 },
                 {{"fopen", from(2), 0, "the image information is left out when its file cannot be read"},
                  {"fread", every(), 0, "the image information is left out when its file cannot be read"},
                  {"fclose", before(3), 0, "an image information file is only read"}}});
    inject_into({"display_hdr", "to standard output", 0, [] { return display_hdr("script", nullptr); }, [] {},
                 [](int, const char *) { return std::string(); },
                 {{nullptr, every(), 0, "to standard output the result is 0: the stream is the caller's"}}});

    const char *always_zero = "lc_run_script returns 0 always: neither the header nor the start is reported";
    const std::vector<Unreported> run_script_unreported = {
        {"waitpid", every(), 0, always_zero, true},
        {nullptr, every(), 0, always_zero},
    };
    const std::string script = work("script.sh"), script_log = work("script.log");
    inject_into({"lc_run_script", "named script", 0,
                 [script, script_log] { return lc_run_script(script.c_str(), script_log.c_str()); }, [] {},
                 [](int, const char *) { return std::string(); }, run_script_unreported});
    inject_into({"lc_run_script", "pre-reset script, log folder missing", 0, [] { return lc_run_script(nullptr, nullptr); },
                 [] {
                     unlink("/mnt/cf/perm/scriptlog");
                     rmdir("/mnt/cf/perm");
                 },
                 [](int, const char *) { return std::string(); }, run_script_unreported});

    const std::string fetched = work("faults.bin");
    inject_into({"lc_copy_from_sup_to_lc", "one file", 0, [] { return lc_copy_from_sup_to_lc("faults.bin", kWork); },
                 [] {},
                 [fetched](int result, const char *) {
                     if (result != 0 || read_file(fetched) == std::string(4096, 'f')) return std::string();
                     return std::string("the copy is not the supervisor's file; ");
                 },
                 {failed_wait(), child_file_close(),
                  {"unlink", every(), 0, "a failure to remove the older copy is ignored"}}});
}

// The journal sync closes a device it only opened for one request.
Unreported device_close() {
    return {"close", every(), 0, "the boot-control device was only asked to sync; its close loses nothing"};
}

TEST_F(FaultInjection, DownloadFamily) {
    const std::string local = work("ftp.bin");
    const auto fetched_whole = [local](int result, const char *) {
        if (result != 0 || read_file(local) == std::string(4096, 'f')) return std::string();
        return std::string("the download is not the supervisor's file; ");
    };
    for (int verbose : {0, 1}) {
        const char *path = verbose ? "verbose" : "quiet";
        inject_into({"ftp_file", path, 0,
                     [local, verbose] {
                         return ftp_file("127.0.0.1", "faults.bin", local.c_str(), kSupUser, kSupPassword, 1, verbose);
                     },
                     [] {}, fetched_whole, {device_close()}});
        inject_into({"ftp_file_with_timeout", path, 0,
                     [local, verbose] {
                         return ftp_file_with_timeout("127.0.0.1", "faults.bin", local.c_str(), kSupUser, kSupPassword,
                                                      0, verbose);
                     },
                     [] {}, fetched_whole, {device_close()}});
    }
    inject_into({"image_dnld", "image fetched", 0,
                 [] { return image_dnld("127.0.0.1", "images/lc.img", kSupUser, kSupPassword); }, [] {},
                 [](int, const char *) { return std::string(); }, {failed_wait(), device_close()}});
}

TEST_F(FaultInjection, VersionFamily) {
    sw_ver_t a{}, b{};
    inject_into({"parse_sw_ver", "letter and patch", 0, [&] { return parse_sw_ver("4.0(1a)P2", &a); }});
    inject_into({"parse_sw_ver", "refused", -1, [&] { return parse_sw_ver("4.0", &b); }});
    ASSERT_EQ(parse_sw_ver("4.0(2)", &b), 0);
    inject_into({"compare_sw_ver", "older", 1, [&] { return compare_sw_ver(&a, &b) < 0 ? 1 : 0; }});
    const hitless_rev_entry_t table[] = {{1, "4.0(1)", 0}, {2, "4.0(2)", 0}, {3, "4.1(1)", 0}};
    inject_into({"get_hitless_rev", "between entries", 1, [&] { return get_hitless_rev("4.0(3)", table, 3) - table; }});
    inject_into({"dev_get_hitless_rev", "before the first", 1,
                 [&] { return dev_get_hitless_rev("3.9(9)", table, 3) == nullptr ? 1 : 0; }});
}

TEST_F(FaultInjection, UtilityFamily) {
    const char *const names[] = {"zero", "one"};
    inject_into({"lc_enum_string_linear_search", "found", 1,
                 [&] { return lc_enum_string_linear_search(names, 2, 1) == names[1] ? 1 : 0; }});
    const lc_enum_string_t pairs[] = {{"low", 1}, {"high", 9}};
    inject_into({"lc_enum_string_binary_search", "found", 1,
                 [&] { return lc_enum_string_binary_search(pairs, 2, 9) == pairs[1].str ? 1 : 0; }});
    inject_into({"get_err_type_str", "known type", 1, [] { return get_err_type_str(1) != nullptr ? 1 : 0; }});
    inject_into({"deverrcode_to_str", "known code", 1, [] { return deverrcode_to_str(0x00100203u) != nullptr ? 1 : 0; }});
    uint32_t number = 0;
    inject_into({"ascii2num", "hex", 2, [&] { return ascii2num("0x1F", 16, &number, 0); }});
    unsigned char bytes[2];
    inject_into({"str2hex", "two bytes", 0, [&] { return str2hex("abCD", bytes, 2); }});
    char ports[144];
    inject_into({"get_port_num_string_from_bit_map", "runs", 6, [&] { return get_port_num_string_from_bit_map(0xBull, ports); }});
    int start = 0, remaining = 0;
    inject_into({"get_next_time_out_value", "running", 0, [&] { return get_next_time_out_value(10, &start, &remaining); }});

    // Device nodes: every node there is whole, of the right kind, number and
    // mode; a success leaves all three.
    constexpr uint32_t kNodes = 3;
    int major = -1;
    const auto nodes_whole = [](int result, const char *) {
        std::string problems;
        for (uint32_t minor = 0; minor < kNodes; ++minor) {
            const std::string path = "/dev/mem" + std::to_string(minor);
            struct stat st;
            if (lstat(path.c_str(), &st) != 0) {
                if (result == 0 && minor == kNodes - 1) problems += path + " is missing; ";
                continue;
            }
            if (!S_ISCHR(st.st_mode) || (st.st_mode & 07777) != 0666 || st.st_rdev != makedev(1, minor))
                problems += path + " is not a whole node (mode " + std::to_string(st.st_mode & 07777) + "); ";
        }
        return problems;
    };
    const char *earlier = "the result is the last node's: a failure of an earlier node is not reported";
    inject_into({"make_device_node", "three nodes", 0, [&] { return make_device_node("mem", &major, S_IFCHR, kNodes); },
                 [] {}, nodes_whole,
                 {{"mknod", before(kNodes), 0, earlier},
                  {"chmod", before(kNodes), 0, earlier},
                  {"unlink", before(kNodes), 0, earlier},
                  {"fclose", every(), 0, "the driver list is only read"}}});
}

}  // namespace
