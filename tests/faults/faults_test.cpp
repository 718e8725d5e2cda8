// Every exported function on the paths its tests drive, with each call it
// makes of the C library failing in turn: the first call of a kind, then the
// second, and so on until the function completes without reaching that call.
// Each failure must be survived: no crash, no descriptor, child, heap block
// or mapping left over, a failure reported (or the result that the interface
// documents for that failure), and no effect that the interface rules out.
// A table per function shows what was injected.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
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
#include "platform/cardinfo.h"
#include "process_snapshot.h"
#include "zel_sim.h"
#include "test_kit.h"

namespace {

using faults::Expect;
using faults::points;
using lcutil_test::describe;
using lcutil_test::open_descriptors;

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
// What read_file gives for a file that is not there, unlike an empty one.
const std::string kMissing = "(missing)";

std::string work(const char *name) { return std::string(kWork) + "/" + name; }

bool is_call(const char *call, const char *name) { return call != nullptr && strcmp(call, name) == 0; }

// The card's information as the service gives it to any caller.
struct CardInfo {
    std::string name;
    int id, slot;
};
CardInfo card_info() {
    uint16_t id = 0;
    uint8_t slot = 0;
    char name[CARD_NAME_SIZE] = {};
    get_sw_card_id(&id);
    get_sw_card_name(name);
    get_slot_id(&slot);
    return {name, id, slot};
}

const std::string kHeaderRow = std::string(52, '*') + "\n";

// Splits a script log into its header (through the header's third row) and
// what follows; no header when the text does not begin with one.
void split_header(const std::string &text, std::string *header, std::string *rest) {
    size_t end = 0;
    for (int row = 0; row < 3 && text.compare(0, kHeaderRow.size(), kHeaderRow) == 0; ++row) {
        end = text.find(kHeaderRow, end);
        if (end == std::string::npos) break;
        end += kHeaderRow.size();
    }
    const bool whole = text.compare(0, kHeaderRow.size(), kHeaderRow) == 0 && end != std::string::npos;
    *header = whole ? text.substr(0, end) : "";
    *rest = whole ? text.substr(end) : text;
}

// A header as display_hdr writes it, for the injected call (nullptr: none):
// every line whole and in order; the card's information as the service
// gives it, or, for the call that failed, an empty name or a zero number
// (the first or a later call of it may be the one that failed); the image
// information whole, or left out when its file could not be read.
std::string header_problems(const std::string &header, const std::string &script, const char *call) {
    const CardInfo card = card_info();
    const auto start_of = [&](bool failed) {
        return kHeaderRow + "Output of Script file " + script + "\n" + kHeaderRow + "Card Name --> " +
               (failed && is_call(call, "get_sw_card_name") ? "" : card.name) + "\n" + "Card Id   --> " +
               std::to_string(failed && is_call(call, "get_sw_card_id") ? 0 : card.id) + "\n" + "Slot Num  --> " +
               std::to_string(failed && is_call(call, "get_slot_id") ? 0 : card.slot) + "\n" + "Image Information \n";
    };
    std::string start = start_of(false);
    if (header.compare(0, start.size(), start) != 0) start = start_of(true);
    if (header.compare(0, start.size(), start) != 0) return "the header begins otherwise:\n" + header + "; ";
    std::string rest = header.substr(start.size());
    const bool unreadable = is_call(call, "fopen") || is_call(call, "fread") || is_call(call, "fwrite");
    for (const char *file : {"/.info", "/.burn"}) {
        const std::string info = read_file(file, kMissing);
        if (info != kMissing && rest.compare(0, info.size(), info) == 0)
            rest.erase(0, info.size());
        else if (info != kMissing && !unreadable)
            return std::string("the image information of ") + file + " is not whole:\n" + header + "; ";
    }
    // The time as ctime gives it ("Sat Dec 26 05:59:40 2026\n"), an empty
    // line, the row.
    const std::string tail = "\n" + kHeaderRow;
    if (rest.size() != 25 + tail.size() || rest.compare(25, tail.size(), tail) != 0 || rest[13] != ':' ||
        rest[16] != ':' || rest[24] != '\n')
        return "the header ends otherwise:\n" + header + "; ";
    return "";
}

constexpr int kAnyFailure = INT_MIN;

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
    // The one result the interface documents for a reported failure, where
    // it documents one; kAnyFailure: any result but the expected one.
    int failure = kAnyFailure;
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

// The library's descriptors of the keep-alive pipe, besides the harness's
// own reader of it.
size_t keep_alive_descriptors(const std::map<int, std::string> &fds, int own_reader) {
    return std::count_if(fds.begin(), fds.end(), [own_reader](const auto &entry) {
        return entry.first != own_reader && entry.second.find("/.procmgr_pipes/") != std::string::npos;
    });
}

// The library keeps one descriptor open between calls by design, the
// keep-alive pipe: a run may open it when none was open, or close it (a
// failed write does), but never hold a second one. Every other descriptor,
// the harness's own reader of that pipe among them, is the same after the
// run as before it.
bool descriptors_held_as_before(std::map<int, std::string> before, std::map<int, std::string> after,
                                int own_reader) {
    if (keep_alive_descriptors(before, own_reader) > 1 || keep_alive_descriptors(after, own_reader) > 1) return false;
    const auto kept = [own_reader](const std::pair<const int, std::string> &entry) {
        return entry.first != own_reader && entry.second.find("/.procmgr_pipes/") != std::string::npos;
    };
    std::erase_if(before, kept);
    std::erase_if(after, kept);
    return after == before;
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
        ftp_server_.start();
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
        ftp_server_.stop();
        // The listed calls that no case reaches: fcntl moves the keep-alive
        // pipe above a closed standard descriptor only, and the time-zone
        // set-up calls zel_options_set once per process, in its first run.
        std::string never;
        for (size_t point = 0; point < points().size(); ++point)
            if (!reached_by_any_[point]) never += std::string(never.empty() ? "" : ", ") + points()[point].call;
        if (!never.empty() && started_) printf("\ncalls that no function reached: %s\n", never.c_str());
    }

    void SetUp() override {
        if (!getenv("CARD_SANDBOX")) GTEST_SKIP() << "runs inside sim/sandbox/card-sandbox";
        ASSERT_TRUE(started_) << why_not_started_;
        ASSERT_TRUE(ftp_server_.up()) << "the desk FTP server did not start";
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
    // What reached the process manager, and replies left queued on the
    // caller's handle by a collection that ended early.
    void drain_handles() const {
        drain(pm_);
        drain(caller_);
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
        drain_handles();
        EXPECT_EQ(success_leaves_nothing(c), "") << "without any failure";

        c.prepare();
        std::vector<int> calls;
        {
            const QuietOutput quiet;
            calls = faults::count_calls([&] { ASSERT_EQ(c.run(), c.expected) << "while counting"; });
        }
        ASSERT_EQ(c.effects(c.expected, nullptr), "");
        drain_handles();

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
        const std::map<int, std::string> fds_before = open_descriptors();
        long heap_before = live_heap_blocks();
        size_t mapped_before = lcutil_test::mapped_bytes();

        int result = 0;
        bool reached;
        {
            const QuietOutput quiet;
            reached = faults::fail_nth(point, n, [&] { result = c.run(); });
        }
        drain_handles();
        if (!reached) return false;

        // What the run left, measured before anything here allocates.
        bool heap_kept = heap_settles_at(heap_before);
        long heap_after = live_heap_blocks();
        const std::map<int, std::string> fds_after = open_descriptors();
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
        } else if (c.failure != kAnyFailure && result != c.failure) {
            problems += "failure reported as " + std::to_string(result) + ", documented " + std::to_string(c.failure) + "; ";
        }
        if (!descriptors_held_as_before(fds_before, fds_after, pipe_reader_))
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

    // A run without any failure holds nothing afterwards either: the same
    // descriptors, no child, and heap blocks and mappings that settle where
    // they were (a leak grows on every run; caches fill once).
    std::string success_leaves_nothing(const Case &c) {
        std::string problems;
        for (int attempt = 0; attempt <= kRepeatsOfAGrowth; ++attempt) {
            c.prepare();
            const std::map<int, std::string> fds_before = open_descriptors();
            const long heap_before = live_heap_blocks();
            const size_t mapped_before = lcutil_test::mapped_bytes();
            {
                const QuietOutput quiet;
                c.run();
            }
            drain_handles();
            pipe_bytes();
            const bool heap_kept = heap_settles_at(heap_before);
            const long heap_after = live_heap_blocks();
            const size_t mapped_after = lcutil_test::mapped_bytes();
            const std::map<int, std::string> fds_after = open_descriptors();
            problems.clear();
            if (!lcutil_test::reap_children().empty()) problems += "a child was left unreaped; ";
            if (!descriptors_held_as_before(fds_before, fds_after, pipe_reader_))
                problems += "descriptors before:\n" + describe(fds_before) + "after:\n" + describe(fds_after);
            if (!problems.empty()) return problems;
            if (heap_kept && mapped_after == mapped_before) return "";
            if (!heap_kept)
                problems += "live heap blocks " + std::to_string(heap_before) + " -> " + std::to_string(heap_after) + "; ";
            if (mapped_after != mapped_before)
                problems += "mappings " + std::to_string(mapped_before) + " -> " + std::to_string(mapped_after) + " bytes; ";
        }
        return problems;
    }

    void repeat(const Case &c, size_t point, int n, long *heap_before, size_t *mapped_before, int *result) {
        c.prepare();
        *heap_before = live_heap_blocks();
        *mapped_before = lcutil_test::mapped_bytes();
        const QuietOutput quiet;
        faults::fail_nth(point, n, [&] { *result = c.run(); });
        drain_handles();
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
        printf("  %-26s %8s %8s  %s\n", "call", "injected", "survived", "exceptions");
        for (const Row &row : rows) {
            printf("  %-26s %8d %8d  %s\n", row.call.c_str(), row.injected, row.survived,
                   row.exceptions.empty() ? "-" : describe(row.exceptions.front()).c_str());
            for (size_t i = 1; i < row.exceptions.size(); ++i)
                printf("  %46s%s\n", "", describe(row.exceptions[i]).c_str());
        }
        fflush(stdout);
    }

    std::string problems_on_repeat_;
    static std::vector<bool> reached_by_any_;
    static DeskFtpServer ftp_server_;
    static bool started_;
    static std::string why_not_started_;
    int pipe_reader_ = -1;
    int32_t caller_ = -1;
    int32_t pm_ = -1;
};

std::vector<bool> FaultInjection::reached_by_any_(points().size(), false);
DeskFtpServer FaultInjection::ftp_server_;
bool FaultInjection::started_ = false;
std::string FaultInjection::why_not_started_;

TEST_F(FaultInjection, ProcessManagerFamily) {
    struct Named {
        const char *name;
        std::function<int()> call;
        bool application = false;  // its result is the unbind's
    };
    const std::vector<Named> requests = {
        {"proc_mgr_zel_shutdown_pm", [] { return proc_mgr_zel_shutdown_pm(); }},
        {"proc_mgr_zel_partial_stop", [] { return proc_mgr_zel_partial_stop(); }},
        {"proc_mgr_zel_partial_start", [] { return proc_mgr_zel_partial_start(); }},
        {"proc_mgr_zel_hb_on", [] { return proc_mgr_zel_hb_on(0xFFFFFFFFu); }},
        {"proc_mgr_zel_hb_off", [] { return proc_mgr_zel_hb_off(1); }},
        {"proc_mgr_zel_start_app", [] { return proc_mgr_zel_start_app("/lc/ulon/bin/fwd", 16); }, true},
        {"proc_mgr_zel_stop_app", [] { return proc_mgr_zel_stop_app("/lc/ulon/bin/fwd", 16); }, true},
        {"proc_mgr_zel_start_ent", [] { return proc_mgr_zel_start_ent("/lc/ulon/bin/fwd", 16); }, true},
        {"proc_mgr_zel_stop_ent", [] { return proc_mgr_zel_stop_ent("/lc/ulon/bin/fwd", 16); }, true},
        {"proc_mgr_zel_load_conf", [] { return proc_mgr_zel_load_conf("/lc/ulon/conf", 13); }, true},
    };
    // The simple requests and the heartbeat give the send's result; the
    // application requests the unbind's, a failed send showing only in its
    // message.
    const std::vector<Unreported> send_result = {
        {"zel_unbind", every(), 0, "the result is the send's: the unbind's is not looked at"}};
    const std::vector<Unreported> unbind_result = {
        {"zel_send", every(), 0, "the result is the unbind's: a failed send shows in its message line"}};
    // Each failed call of the service is told on standard output with the
    // errno it left (the injected one).
    const auto failure_told = [](int, const char *call) {
        const struct {
            const char *call, *line;
        } lines[] = {
            {"zel_bind", "pm_zel_cmd_util:507:ERROR *** zel_bind() unsuccessful, errno=105\n"},
            {"zel_send", "pm_zel_cmd_util:518:ERROR *** zel_send() unsuccessful, errno=5\n"},
            {"zel_unbind", "pm_zel_cmd_util:523:ERROR *** zel_unbind() unsuccessful, errno=5\n"},
        };
        const std::string output = read_file(work("library-output.log"), kMissing);
        for (const auto &l : lines)
            if (is_call(call, l.call) && output.find(l.line) == std::string::npos)
                return "no message of the failed " + std::string(l.call) + ": " + output + "; ";
        return std::string();
    };
    for (const Named &r : requests) {
        inject_into({r.name, "delivered", 0, r.call, [] {},
                     r.application ? std::function<std::string(int, const char *)>(failure_told)
                                   : [](int, const char *) { return std::string(); },
                     r.application ? unbind_result : send_result, r.application ? -1 : kAnyFailure});
    }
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
        {"zel_drop", every(), 0, "the message is the service's to release: a failed drop is not looked at"},
    };
    inject_into({"proc_mgr_process_message", "terminated payload", 0, offer("UTC", 4), old_zone, tz_is("UTC"),
                 tz_unreported});
    inject_into({"proc_mgr_process_message", "payload without terminator", 0, offer("EST5EDT", 7), old_zone,
                 tz_is("EST5EDT"), tz_unreported});

    // Keep-alive: a record reported as sent is whole and the only bytes in
    // the pipe; a failure leaves nothing in it and the pipe closed, so that
    // the next call opens it anew. A pipe write of 12 bytes is whole or
    // nothing (POSIX: up to PIPE_BUF bytes at once), so only the injected
    // short write can leave a part, which no reader on the card ever meets.
    const auto whole_record = [this](int result, const char *call) {
        const std::string bytes = pipe_bytes();
        const size_t held = keep_alive_descriptors(open_descriptors(), pipe_reader_);
        if (result != 0) {
            std::string problems;
            if (held != 0) problems += "the failure left the pipe open; ";
            if (!bytes.empty() && !(call != nullptr && call == std::string("write (half)")))
                problems += "the failure left " + std::to_string(bytes.size()) + " bytes in the pipe; ";
            return problems;
        }
        if (held != 1) return "a success holds " + std::to_string(held) + " descriptors of the pipe; ";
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
                 [] {}, whole_record, {}, -1});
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
                 close_pipe, whole_record, {}, -1});

    uint32_t status = 0;
    const lcutil_test::DeskConsumer consumer("faults consumer", {kOpAnswered});
    const std::vector<Unreported> notify_unreported = {
        {"zel_send", every(), 0, "a refused send is not awaited: every send refused gives 0 and status 0"},
        {"zel_drop", every(), 0, "the reply is the service's to release: a failed drop is not looked at"},
    };
    inject_into({"zel_multi_sap_notify", "answered", 0,
                 [&] { return zel_multi_sap_notify(caller_, kOpAnswered, "refresh", 8, 3, &status); }, [] {},
                 [&](int result, const char *) {
                     return result != 0 || status == 0 ? std::string() : "status " + std::to_string(status) + "; ";
                 },
                 notify_unreported});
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
        if (result != 0 || read_file(output, kMissing) == read_file(input, kMissing)) return std::string();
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
            return read_file(output, kMissing).empty() ? std::string() : std::string("the command ran; ");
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
                     return read_file(copy, kMissing) == read_file(input, kMissing) ? std::string() : std::string("the copy is cut; ");
                 },
                 {{"fwrite", every(), 0, "a failed write to the caller's stream is not reported"}}});

    // The header: its image information comes from two files whose failures
    // leave it out, and the card's information from the service, whose
    // failures leave an empty name or a zero number; the log itself must be
    // written whole, and a header reported as failed holds no part of a line.
    const char *card_info_left_out = "the card's information is left empty or 0 when the service fails";
    const std::vector<Unreported> header_unreported = {
        {"fopen", from(2), 0, "the image information is left out when its file cannot be read"},
        {"fread", every(), 0, "the image information is left out when its file cannot be read"},
        {"fclose", before(3), 0, "an image information file is only read"},
        {"get_sw_card_id", every(), 0, card_info_left_out},
        {"get_sw_card_name", every(), 0, card_info_left_out},
        {"get_slot_id", every(), 0, card_info_left_out},
    };
    const std::string header = work("header.log");
    inject_into({"display_hdr", "to a file", 0, [header] { return display_hdr("script", header.c_str()); },
                 [header] { unlink(header.c_str()); },
                 [header](int result, const char *call) {
                     const std::string text = read_file(header, kMissing);
                     if (result != 0 && (text == kMissing || text.empty())) return std::string();
                     // A line the stream failed to write is missing from the
                     // file, whose header is then reported as failed.
                     if (is_call(call, "fwrite")) return std::string();
                     std::string head, rest;
                     split_header(text, &head, &rest);
                     if (!rest.empty()) return "after the header:\n" + rest + "; ";
                     return header_problems(head, "script", result == 0 ? call : "fwrite");
                 },
                 header_unreported, -1});
    // To standard output (here the file that the library's output goes to)
    // the result is 0 whatever fails: the stream is the caller's.
    std::vector<Unreported> to_stdout_unreported = header_unreported;
    to_stdout_unreported.push_back({nullptr, every(), 0, "to standard output the result is 0: the stream is the caller's"});
    inject_into({"display_hdr", "to standard output", 0, [] { return display_hdr("script", nullptr); }, [] {},
                 [](int, const char *call) {
                     // A line the caller's stream failed to write is missing.
                     if (is_call(call, "fwrite")) return std::string();
                     std::string head, rest;
                     split_header(read_file(work("library-output.log"), kMissing), &head, &rest);
                     if (!rest.empty()) return "after the header:\n" + rest + "; ";
                     return header_problems(head, "script", call);
                 },
                 to_stdout_unreported});

    // The script's log: a whole header, then the script's output whole. A
    // failure may leave out either (the log could not be opened, the child
    // not started), never a part of one.
    const char *always_zero = "lc_run_script returns 0 always: neither the header nor the start is reported";
    const std::vector<Unreported> run_script_unreported = {
        {"waitpid", every(), 0, always_zero, true},
        {nullptr, every(), 0, always_zero},
    };
    const auto script_log_whole = [](const std::string &log, const std::string &script,
                                     const std::function<std::string(const char *call)> &output) {
        return [log, script, output](int, const char *call) {
            const std::string text = read_file(log, kMissing);
            if (call != nullptr && text == kMissing) return std::string();
            // A header line the stream failed to write is missing; what the
            // script wrote follows whole.
            if (is_call(call, "fwrite")) {
                const std::string out = output(call);
                if (text.size() >= out.size() && text.compare(text.size() - out.size(), out.size(), out) == 0)
                    return std::string();
                return "the script's output is not whole:\n" + text + "; ";
            }
            std::string head, rest;
            split_header(text, &head, &rest);
            std::string problems;
            if (!head.empty() || call == nullptr) problems += header_problems(head, script, call);
            if (rest != output(call) && !(call != nullptr && rest.empty()))
                problems += "the script's output is not whole:\n" + rest + "; ";
            return problems;
        };
    };
    const std::string script = work("script.sh"), script_log = work("script.log");
    inject_into({"lc_run_script", "named script", 0,
                 [script, script_log] { return lc_run_script(script.c_str(), script_log.c_str()); },
                 [script_log] { unlink(script_log.c_str()); },
                 script_log_whole(script_log, script, [](const char *) { return std::string("from the script\n"); }),
                 run_script_unreported});
    // Without the card's name the pre-reset script's name is cut short:
    // the interpreter cannot read it and says so in the log.
    const std::string pre_reset_log = "/mnt/cf/perm/scriptlog", pre_reset = "/lc/ulon/bin/pre_reset_";
    const auto pre_reset_log_whole = script_log_whole(pre_reset_log, pre_reset + card_info().name, [](const char *) {
        return "pre_reset: " + card_info().name + " saving forwarding state\npre_reset: nothing to drain on the desk\n";
    });
    const auto cut_short_log_whole = script_log_whole(pre_reset_log, pre_reset, [pre_reset](const char *) {
        return "dornboot: cannot read script " + pre_reset + "\n";
    });
    inject_into({"lc_run_script", "pre-reset script, log folder missing", 0, [] { return lc_run_script(nullptr, nullptr); },
                 [] {
                     unlink("/mnt/cf/perm/scriptlog");
                     rmdir("/mnt/cf/perm");
                 },
                 [pre_reset_log_whole, cut_short_log_whole](int result, const char *call) {
                     // The failed call of the name may be the script path's
                     // (the first) or the header's.
                     if (is_call(call, "get_sw_card_name") && cut_short_log_whole(result, call).empty())
                         return std::string();
                     return pre_reset_log_whole(result, call);
                 },
                 run_script_unreported});

    const std::string fetched = work("faults.bin");
    inject_into({"lc_copy_from_sup_to_lc", "one file", 0, [] { return lc_copy_from_sup_to_lc("faults.bin", kWork); },
                 [] {},
                 [fetched](int result, const char *) {
                     if (result != 0 || read_file(fetched, kMissing) == std::string(4096, 'f')) return std::string();
                     return std::string("the copy is not the supervisor's file; ");
                 },
                 {failed_wait(), child_file_close(),
                  {"unlink", every(), 0, "a failure to remove the older copy is ignored"}}});
}

// The journal sync closes a device it only opened for one request.
Unreported device_close() {
    return {"close", every(), 0, "the boot-control device was only asked to sync; its close loses nothing"};
}

// The relay's result is not read: a lost event changes nothing else.
Unreported lost_event() {
    return {"syslog relay", every(), 0, "an event the relay could not carry is lost; the result stands"};
}

TEST_F(FaultInjection, DownloadFamily) {
    const std::string local = work("ftp.bin");
    const auto fetched_whole = [local](int result, const char *) {
        if (result != 0 || read_file(local, kMissing) == std::string(4096, 'f')) return std::string();
        return std::string("the download is not the supervisor's file; ");
    };
    for (int verbose : {0, 1}) {
        const char *path = verbose ? "verbose" : "quiet";
        inject_into({"ftp_file", path, 0,
                     [local, verbose] {
                         return ftp_file("127.0.0.1", "faults.bin", local.c_str(), kSupUser, kSupPassword, 1, verbose);
                     },
                     [] {}, fetched_whole, {failed_wait(), device_close(), lost_event()}});
        inject_into({"ftp_file_with_timeout", path, 0,
                     [local, verbose] {
                         return ftp_file_with_timeout("127.0.0.1", "faults.bin", local.c_str(), kSupUser, kSupPassword,
                                                      0, verbose);
                     },
                     [] {}, fetched_whole, {failed_wait(), device_close(), lost_event()}});
    }
    inject_into({"image_dnld", "image fetched", 0,
                 [] { return image_dnld("127.0.0.1", "images/lc.img", kSupUser, kSupPassword); }, [] {},
                 [](int, const char *) { return std::string(); }, {failed_wait(), device_close(), lost_event()}});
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
    // The texts come from the platform's maps; without a map the text is
    // error_str_null's "NULL".
    const auto text_is = [](const char *text, const char *expected) {
        if (strcmp(text, expected) == 0) return 1;
        return text == error_str_null ? 0 : -1;
    };
    const char *no_map = "without the map the text is error_str_null";
    inject_into({"get_err_type_str", "known type", 1, [text_is] { return text_is(get_err_type_str(1), "Parity error"); },
                 [] {}, [](int, const char *) { return std::string(); }, {{"error type map", every(), 0, no_map}}});
    inject_into({"deverrcode_to_str", "known code", 1,
                 [text_is] { return text_is(deverrcode_to_str(0x00100203u), "MAC rx FIFO overflow"); }, [] {},
                 [](int, const char *) { return std::string(); }, {{"error enum map", every(), 0, no_map}}});
    uint32_t number = 0;
    inject_into({"ascii2num", "hex", 2, [&] { return ascii2num("0x1F", 16, &number, 0); }});
    unsigned char bytes[2];
    inject_into({"str2hex", "two bytes", 0, [&] { return str2hex("abCD", bytes, 2); }});
    char ports[144];
    inject_into({"get_port_num_string_from_bit_map", "runs", 6, [&] { return get_port_num_string_from_bit_map(0xBull, ports); }});
    int start = 0, remaining = 0;
    // A period started just before: within it the result is 0; a caller that
    // stalled past it gets 1 and a new period from its call.
    int started = 0;
    inject_into({"get_next_time_out_value", "running", 0, [&] { return get_next_time_out_value(10, &start, &remaining); },
                 [&] {
                     start = remaining = 0;
                     get_next_time_out_value(10, &start, &remaining);
                     started = start;
                 },
                 [&](int result, const char *) {
                     if (remaining != 10) return "remaining " + std::to_string(remaining) + "; ";
                     if ((result == 0) != (start == started)) return std::string("the period started anew: ") +
                                                                      std::to_string(started) + " -> " +
                                                                      std::to_string(start) + "; ";
                     return std::string();
                 }});
}

TEST_F(FaultInjection, DeviceNodes) {
    // The sandbox of a user without privileges maps no real root, and the
    // kernel makes device nodes for real root only.
    const char probe[] = "/dev/.faults-probe";
    if (mknod(probe, S_IFCHR | 0600, makedev(1, 3)) != 0)
        GTEST_SKIP() << "skipped: needs root (no device nodes here: " << strerror(errno) << ")";
    unlink(probe);

    // Every node there is whole, of the right kind, number and mode; a
    // success leaves all three, and only an injected failure of an earlier
    // node, which the result does not report, leaves that one out.
    constexpr uint32_t kNodes = 3;
    int major = -1;
    const auto no_nodes = [] {
        for (uint32_t minor = 0; minor < kNodes; ++minor) unlink(("/dev/mem" + std::to_string(minor)).c_str());
    };
    const auto nodes_whole = [](int result, const char *call) {
        // A failure gives the documented -1, not some other negative value.
        std::string problems = result == 0 || result == -1 ? "" : "the result is " + std::to_string(result) + "; ";
        int missing_earlier = 0;
        for (uint32_t minor = 0; minor < kNodes; ++minor) {
            const std::string path = "/dev/mem" + std::to_string(minor);
            struct stat st;
            if (lstat(path.c_str(), &st) != 0) {
                if (result == 0 && (call == nullptr || minor == kNodes - 1 || ++missing_earlier > 1))
                    problems += path + " is missing; ";
                continue;
            }
            if (!S_ISCHR(st.st_mode) || (st.st_mode & 07777) != 0666 || st.st_rdev != makedev(1, minor))
                problems += path + " is not a whole node (mode " + std::to_string(st.st_mode & 07777) + "); ";
        }
        return problems;
    };
    const char *earlier = "the result is the last node's: a failure of an earlier node is not reported";
    inject_into({"make_device_node", "three nodes", 0, [&] { return make_device_node("mem", &major, S_IFCHR, kNodes); },
                 no_nodes, nodes_whole,
                 {{"mknod", before(kNodes), 0, earlier},
                  {"chmod", before(kNodes), 0, earlier},
                  {"unlink", every(), 0, "with no older node there a failed removal is not reported: the node is made"},
                  {"fclose", every(), 0, "the driver list is only read"}}});
}

}  // namespace
