/* Heap allocations per call of every exported function, with who made them:
 * the library itself, libc on its behalf (a stream of fopen, the variable
 * of setenv), or a platform service it called (here the desk's stand-ins).
 * Each function is called once to settle first-call effects (the standard
 * output buffer, the keep-alive pipe), then kCalls times while counting.
 *
 *   bench_alloc OUT.tsv      run inside the card sandbox with the desk's FTP
 *                            server up and serving "image.bin"; console
 *                            lines of the functions go to standard output
 *
 * It reports and never judges: the table says what is expected. */
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "lcutil/lcutil.h"
#include "platform/cardinfo.h"
#include "zel_sim.h"

namespace {

// The sums over the counted calls are divided by this, so 0.25 in the report means one allocation
// in four calls, not one per call.
constexpr int kCalls = 4;
constexpr uint32_t kNode = 0xfe000000u;
constexpr uint32_t kPmSap = 924;
// The consumer helpers register for this opcode and the fan-out row sends it, so both sides must
// take it from here.
constexpr uint32_t kFanOutOpcode = 7100;
constexpr uint32_t kTimeZoneOpcode = 3102;
// The note of the zel_multi_sap_notify row repeats this number in words; change the two together.
constexpr int kConsumers = 3;
const char kScratch[] = "/tmp/bench-alloc";

// Writable arrays rather than literals, because an argument vector holds char pointers that are
// not const. The null entry ends the vector.
char child_path[] = BENCH_TINY_CHILD;
char *child_argv[] = {child_path, nullptr};
char dev_null[] = "/dev/null";

// Filled by start_helper in the parent only; main kills and reaps these at its end.
std::vector<pid_t> helpers;

// Forks a helper that runs body once it has said it is ready (body writes
// one byte to the fd it is given). Returns once the helper is ready.
bool start_helper(const std::function<void(int)> &body) {
    // The pipe carries a single byte: 1 for ready, 0 for a helper that could not set itself up.
    int ready[2];
    if (pipe(ready) != 0)
        return false;
    pid_t pid = fork();
    if (pid == 0) {
        // Helpers serve without end, so the kernel is told to kill them when the parent goes,
        // which also covers the early returns of main.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(ready[0]);
        body(ready[1]);
        // _exit leaves out exit handlers and the flushing of stream buffers, both of which the
        // helper has only as copies of the parent's.
        _exit(0);
    }
    // Has to come before the read: while the parent held a write end itself, a helper that died
    // silently would give no end of file and the read would block.
    close(ready[1]);
    char byte = 0;
    // False when the fork failed, when the helper ended without writing (read gives 0), or when it
    // wrote 0.
    bool ok = pid > 0 && read(ready[0], &byte, 1) == 1 && byte == 1;
    close(ready[0]);
    if (pid > 0)
        helpers.push_back(pid);
    return ok;
}

// Closes fd as well, so a helper calls this once, after binding and registering; the parent goes
// on as soon as the byte arrives.
void say_ready(int fd, bool ok) {
    char byte = ok ? 1 : 0;
    (void)!write(fd, &byte, 1);
    close(fd);
}

// Takes every message on handle and answers those that await a reply with a
// status word of 0.
[[noreturn]] void serve(int32_t handle) {
    for (;;) {
        zel_msg msg{};
        // A timeout or a failed receive leaves no message to answer or drop, so the helper simply
        // waits again.
        if (zel_sim_recv_for(handle, &msg, 0, 60000) != 0)
            continue;
        uint32_t status = 0;
        // A token of 0 marks a message whose sender awaits no answer. The reply uses msg, so the
        // drop has to follow it.
        if (msg.token != 0)
            zel_sim_reply(handle, &msg, &status, sizeof status);
        zel_drop(handle, &msg);
    }
}

struct Probe {
    const char *function;
    // Printed beside the measured number and never compared with it in this program.
    int expected;             // allocations the library must make itself per call
    const char *why;          // why those are needed, or what the call went through
    // Makes the input that a call uses up, such as a queued message; it also runs before the
    // uncounted first call.
    std::function<void()> prepare;  // outside the count, before every call
    std::function<long()> call;
};

// State the rows share. The closures made by probes hold a reference to it, so it must outlive
// them, and what one row changes is seen by the rows after it.
struct Desk {
    int32_t handle = -1;      // the caller's handle for the fan-out and the time zone
    zel_addr self{};
    int fifo_reader = -1;
    FILE *out = nullptr;
    zel_msg tz_msg{};
    sw_ver_t a{}, b{};
    std::vector<hitless_rev_entry_t> table;
    // Kept here rather than in the row, so that what get_next_time_out_value stores in one call is
    // there for the next.
    int timeout_start = 0, timeout_remaining = 0;
    char user[80] = "";      // the supervisor's account, as the card information gives it
    char password[80] = "";

    // Sets up files, helpers, the caller's handle, the account and the pipe, in that order. The
    // helpers are forked before the handle is bound, so they start without a copy of it. False
    // means that a needed part is missing.
    bool start() {
        // The result is ignored because the directory may be left from an earlier run; if it is
        // really missing, the fopen below fails.
        mkdir(kScratch, 0755);
        FILE *text = std::fopen((std::string(kScratch) + "/cat.txt").c_str(), "w");
        if (text == nullptr)
            return false;
        std::fputs("lcutil bench\n", text);
        std::fclose(text);
        FILE *script = std::fopen((std::string(kScratch) + "/script.sh").c_str(), "w");
        if (script == nullptr)
            return false;
        std::fputs("exit 0\n", script);
        std::fclose(script);

        // The process manager's helper reports ready only once its address is bound, so the first
        // message of the proc_mgr rows finds a receiver.
        bool ok = start_helper([](int ready) {
            int32_t h = zel_sim_bind_at(kNode, kPmSap, "bench process manager");
            say_ready(ready, h >= 0);
            if (h >= 0)
                serve(h);
        });
        // Testing ok in the condition stops the loop at the first consumer that fails.
        for (int i = 0; ok && i < kConsumers; ++i)
            ok = start_helper([](int ready) {
                int32_t h = zel_bind(2, -1, nullptr, "bench consumer");
                // Registration comes before the ready byte, so all three consumers are known by
                // the time the fan-out row runs.
                bool bound = h >= 0 && zel_sim_register_consumer(h, kFanOutOpcode) == 0;
                say_ready(ready, bound);
                if (bound)
                    serve(h);
            });
        handle = zel_bind(2, -1, nullptr, "bench caller");
        ok = ok && handle >= 0 && zel_sim_handle_addr(handle, &self) == 0;

        unsigned char account[SUP_ACCT_INFO_SIZE] = {};
        ok = ok && get_sup_acct_info(account) == 0;
        // Both copies are cut to 79 characters at most and always end with a NUL.
        std::snprintf(user, sizeof user, "%s", reinterpret_cast<const char *>(account));
        std::snprintf(password, sizeof password, "%s",
                      reinterpret_cast<const char *>(account + SUP_ACCT_PASSWORD_OFFSET));

        // An existing pipe is fine, so only the open below decides. The 7 in the name is the one
        // the keep-alive row passes.
        mkfifo("/.procmgr_pipes/procmgr_child.7", 0600);
        // Without O_NONBLOCK this open would wait for a writer, and drain_fifo would hang on an
        // empty pipe. O_CLOEXEC keeps the descriptor out of the programs that the exec rows start.
        fifo_reader = open("/.procmgr_pipes/procmgr_child.7", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        out = std::fopen(dev_null, "a");
        // The parse_sw_ver row stores 12.2(33a)P4 in a before the compare_sw_ver row runs, so that
        // is what gets compared with b.
        parse_sw_ver("4.0(1a)P2", &a);
        parse_sw_ver("4.0(1)P5", &b);
        static const char *const versions[] = {"4.0(1)", "4.0(2)", "4.1(1)"};
        for (uint32_t i = 0; i < 3; ++i)
            table.push_back({i, versions[i], i});
        return ok && fifo_reader >= 0 && out != nullptr;
    }

    // A time-zone message for proc_mgr_process_message, sent to ourselves.
    void queue_time_zone() {
        // sizeof counts the closing NUL, so five bytes are sent.
        static const char tz[] = "UTC0";
        zel_send(handle, &self, kTimeZoneOpcode, tz, sizeof tz, nullptr, 0, 0);
        // Receiving here keeps the cost of the transport out of the count: the probe only hands
        // the finished message to the library.
        zel_sim_recv_for(handle, &tz_msg, 0, 1000);
    }

    // Empties the pipe before each keep-alive so that repeated calls cannot fill it. The loop ends
    // when read gives 0 (no writer) or -1 (nothing waiting).
    void drain_fifo() const {
        char buf[4096];
        while (read(fifo_reader, buf, sizeof buf) > 0) {
        }
    }
};

// Builds the rows in the order they run and are reported. Each gives the function's name, the
// expected count, a note, the preparation and the call.
std::vector<Probe> probes(Desk &d) {
    // These are static because the closures run after this function has returned, and those with
    // an empty capture list can name only static locals.
    static const char *const names[] = {"zero", "one", "two"};
    static const lc_enum_string_t pairs[] = {{"low", 1}, {"mid", 5}, {"high", 9}};
    static const std::string cat_path = std::string(kScratch) + "/cat.txt";
    static const std::string hdr_path = std::string(kScratch) + "/hdr.log";
    static const std::string script_path = std::string(kScratch) + "/script.sh";
    static const std::string script_log = std::string(kScratch) + "/script.log";
    static const std::string got_path = std::string(kScratch) + "/got.bin";
    // The command line for the functions that take one string instead of an argument vector: the
    // child's path and two arguments.
    static const std::string line = std::string(child_path) + " a b";
    auto none = [] {};
    auto pm = "to the process manager";
    return {
        {"proc_mgr_zel_shutdown_pm", 0, pm, none, [] { return (long)proc_mgr_zel_shutdown_pm(); }},
        {"proc_mgr_zel_partial_stop", 0, pm, none,
         [] { return (long)proc_mgr_zel_partial_stop(); }},
        {"proc_mgr_zel_partial_start", 0, pm, none,
         [] { return (long)proc_mgr_zel_partial_start(); }},
        {"proc_mgr_zel_hb_on", 0, pm, none, [] { return (long)proc_mgr_zel_hb_on(5); }},
        {"proc_mgr_zel_hb_off", 0, pm, none, [] { return (long)proc_mgr_zel_hb_off(5); }},
        {"proc_mgr_zel_start_app", 0, pm, none,
         [] { return (long)proc_mgr_zel_start_app("/lc/ulon/bin/fwd", 16); }},
        {"proc_mgr_zel_stop_app", 0, pm, none,
         [] { return (long)proc_mgr_zel_stop_app("/lc/ulon/bin/fwd", 16); }},
        {"proc_mgr_zel_start_ent", 0, pm, none,
         [] { return (long)proc_mgr_zel_start_ent("/lc/ulon/bin/fwd", 16); }},
        {"proc_mgr_zel_stop_ent", 0, pm, none,
         [] { return (long)proc_mgr_zel_stop_ent("/lc/ulon/bin/fwd", 16); }},
        {"proc_mgr_zel_load_conf", 0, pm, none,
         [] { return (long)proc_mgr_zel_load_conf("/mnt/cf/perm/app.conf", 21); }},
        {"proc_mgr_zel_unload_conf", 0, "rejected, as always", none,
         [] { return (long)proc_mgr_zel_unload_conf("/mnt/cf/perm/app.conf", 21); }},
        {"proc_mgr_process_message_init", 0, "", none,
         [&d] { return (long)proc_mgr_process_message_init(d.handle); }},
        {"proc_mgr_process_message", 0,
         "a time-zone message: the library copies the payload to end it with a NUL for setenv",
         [&d] { d.queue_time_zone(); },
         [&d] { return (long)proc_mgr_process_message(d.handle, &d.tz_msg); }},
        {"proc_send_keep_alive", 0, "after the first call", [&d] { d.drain_fifo(); },
         [] { return (long)proc_send_keep_alive(7, 1); }},
        {"zel_multi_sap_notify", 2, "the consumer list and the reply slots; 3 consumers", none,
         [&d] {
             // Local to the call, as only the number of allocations and the returned value are
             // reported.
             uint32_t status = 0;
             static const uint32_t payload = 1;
             return (long)zel_multi_sap_notify(d.handle, kFanOutOpcode, &payload, sizeof payload,
                                               10, &status);
         }},
        {"execute_cmd_argv_debug", 0, "", none,
         [&d] {
             return (long)execute_cmd_argv_debug(child_path, child_argv, stdin, d.out, d.out,
                                                 nullptr);
         }},
        {"execute_cmd_debug", 1, "the copy of the command line", none,
         [&d] { return (long)execute_cmd_debug(line.c_str(), stdin, d.out, d.out, nullptr); }},
        {"execute_cmd_argv_with_io_debug", 0, "two files opened (fopen)", none,
         [] {
             // This variant takes paths where the one above takes open streams, so the library
             // opens the files itself within the count.
             return (long)execute_cmd_argv_with_io_debug(child_path, child_argv, dev_null,
                                                         dev_null, dev_null, nullptr);
         }},
        {"execute_cmd_with_io_debug", 1, "the copy of the command line; two files opened", none,
         [] {
             return (long)execute_cmd_with_io_debug(line.c_str(), dev_null, dev_null, dev_null,
                                                    nullptr);
         }},
        {"cat_file", 0, "one file opened", none,
         [&d] { return (long)cat_file(cat_path.c_str(), d.out); }},
        {"display_hdr", 0, "the log and two information files opened", none,
         [] { return (long)display_hdr("bench-script", hdr_path.c_str()); }},
        {"lc_run_script", 1, "through execute_cmd_with_io_debug", none,
         [] { return (long)lc_run_script(script_path.c_str(), script_log.c_str()); }},
        {"lc_copy_from_sup_to_lc", 0, "from the desk's FTP server", none,
         [] { return (long)lc_copy_from_sup_to_lc("image.bin", kScratch); }},
        {"ftp_file", 0, "through the shell (system), from the desk's FTP server", none,
         [&d] {
             return (long)ftp_file("127.0.0.1", "image.bin", got_path.c_str(), d.user,
                                   d.password, 0, 0);
         }},
        {"ftp_file_with_timeout", 0, "as ftp_file", none,
         [&d] {
             return (long)ftp_file_with_timeout("127.0.0.1", "image.bin", got_path.c_str(),
                                                d.user, d.password, 0, 0);
         }},
        {"image_dnld", 0, "from the desk's FTP server", none,
         [&d] { return (long)image_dnld("127.0.0.1", "image.bin", d.user, d.password); }},
        {"parse_sw_ver", 0, "", none, [&d] { return (long)parse_sw_ver("12.2(33a)P4", &d.a); }},
        {"compare_sw_ver", 0, "", none, [&d] { return (long)compare_sw_ver(&d.a, &d.b); }},
        {"get_hitless_rev", 0, "3 entries", none,
         [&d] { return (long)(get_hitless_rev("4.0(3)", d.table.data(), 3) - d.table.data()); }},
        {"dev_get_hitless_rev", 0, "3 entries", none,
         [&d] {
             // Subtracting the start of the table turns the returned entry into its index, so the
             // report shows 1 for the entry "4.0(2)".
             return (long)(dev_get_hitless_rev("4.0(3)", d.table.data(), 3) - d.table.data());
         }},
        {"lc_enum_string_linear_search", 0, "", none,
         [] { return (long)(lc_enum_string_linear_search(names, 3, 2) == names[2]); }},
        {"lc_enum_string_binary_search", 0, "", none,
         [] { return (long)(lc_enum_string_binary_search(pairs, 3, 9) == pairs[2].str); }},
        {"get_err_type_str", 0, "", none, [] { return (long)(get_err_type_str(1) != nullptr); }},
        {"deverrcode_to_str", 0, "", none,
         [] { return (long)(deverrcode_to_str(0x00100203u) != nullptr); }},
        {"make_device_node", 0, "reads /proc/devices (fopen)", none,
         [] {
             int major = 0;
             return (long)make_device_node("mem", &major, S_IFCHR, 2);
         }},
        {"ascii2num", 0, "", none,
         [] {
             uint32_t value = 0;
             return (long)ascii2num("0x1F2E", 16, &value, 0);
         }},
        {"str2hex", 0, "", none,
         [] {
             // Eight hex digits, two to a byte, fill the four bytes exactly.
             unsigned char bytes[4];
             return (long)str2hex("00ff1234", bytes, 4);
         }},
        {"get_port_num_string_from_bit_map", 0, "the longest text", none,
         [] {
             // Every third bit is clear, which gives 1-2, 4-5, ..., 61-62, 64: 143 characters, and
             // the buffer has one more for the NUL.
             char text[144];
             return (long)get_port_num_string_from_bit_map(0xB6DB6DB6DB6DB6DBull, text);
         }},
        {"get_next_time_out_value", 0, "", none,
         [&d] {
             return (long)get_next_time_out_value(10, &d.timeout_start, &d.timeout_remaining);
         }},
    };
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_alloc OUT.tsv (inside the card sandbox)\n");
        return 2;
    }
    FILE *report = std::fopen(argv[1], "w");
    Desk desk;
    // Checked in this order, so no helper is forked when the report cannot be opened. Without the
    // library's code range every library count would read 0 and look like a good result.
    if (report == nullptr || !desk.start() || !bench::alloc_counter_knows_library()) {
        std::fprintf(stderr, "bench_alloc: the desk could not be set up\n");
        return 1;
    }
    // The columns must keep the order of the values in the fprintf at the end of the loop.
    std::fprintf(report, "function\texpected\tlibrary\tlibc\tplatform\ttotal\tresult\tnote\n");
    // Switched on only after the desk is up, since from here each allocation made outside the
    // library costs a stack walk.
    bench::alloc_counter_attribute_callers(true);
    for (Probe &p : probes(desk)) {
        // The uncounted first call.
        p.prepare();
        long result = p.call();
        bench::AllocCounts sum;
        for (int i = 0; i < kCalls; ++i) {
            p.prepare();
            // Done before the snapshot, so that writing out earlier lines is not counted and a
            // forked child inherits no pending output to write a second time.
            std::fflush(stdout);
            // Taken after prepare, so the preparation stays out of the difference. The counters
            // belong to this process; what the helpers allocate in theirs does not show.
            bench::AllocCounts before = bench::alloc_counts();
            result = p.call();
            bench::AllocCounts d = bench::alloc_counts() - before;
            sum.total += d.total;
            sum.by_library += d.by_library;
            sum.by_libc += d.by_libc;
            sum.by_platform += d.by_platform;
        }
        auto per_call = [](uint64_t n) { return static_cast<double>(n) / kCalls; };
        // The total can exceed the other three together: an allocation with no library frame in
        // the walked stack counts there alone. The result column holds the last call's value.
        std::fprintf(report, "%s\t%d\t%g\t%g\t%g\t%g\t%ld\t%s\n", p.function, p.expected,
                     per_call(sum.by_library), per_call(sum.by_libc), per_call(sum.by_platform),
                     per_call(sum.total), result, p.why);
    }
    bench::alloc_counter_attribute_callers(false);
    std::fclose(report);
    // All are killed first and then reaped, so no wait depends on a helper that is still serving.
    for (pid_t pid : helpers)
        kill(pid, SIGKILL);
    for (pid_t pid : helpers)
        waitpid(pid, nullptr, 0);
    // Success means that the report was produced, whatever numbers it holds.
    return 0;
}
