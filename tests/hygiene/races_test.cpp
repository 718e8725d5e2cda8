// The once-per-process time-zone set-up made by several threads at once,
// under ThreadSanitizer: the set-up flag that all of them read and the one
// that sets it must not race. The set-up's code is compiled into this
// program with the sanitizer; the messaging calls it reaches are the
// program's own, safe for any thread.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lcutil/procmgr.h"
#include "platform/zel.h"

namespace {

std::atomic<int> g_option_sets{0};
std::atomic<uint16_t> g_option_word{0};

}  // namespace

extern "C" {

uint16_t zel_options_get(int32_t, uint32_t) { return g_option_word.load(); }
int32_t zel_options_set(int32_t, uint32_t, uint16_t options) {
    g_option_word.store(options);
    g_option_sets.fetch_add(1);
    return 0;
}
// Reached only by the message handling, which these tests do not call.
uint32_t zel_opc_get(const zel_msg *) { return 0; }
void *zel_payload_get(const zel_msg *) { return nullptr; }
int32_t zel_drop(int32_t, zel_msg *) { return 0; }

}  // extern "C"

namespace {

TEST(Races, FirstTimeZoneSetUpFromManyThreadsAtOnce) {
    constexpr int kThreads = 8;
    std::atomic<int> waiting{kThreads};
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            waiting.fetch_sub(1);
            while (waiting.load() > 0) {
            }
            // Each thread sets up twice: once racing the others, once after
            // one of them may have finished.
            if (proc_mgr_process_message_init(i) != 0) failed.fetch_add(1);
            if (proc_mgr_process_message_init(i) != 0) failed.fetch_add(1);
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(g_option_word.load(), 0x10);
    // Threads that start together may each set the bit; once the flag is
    // seen set nobody does.
    const int sets = g_option_sets.load();
    EXPECT_GE(sets, 1);
    EXPECT_LE(sets, kThreads);
    EXPECT_EQ(proc_mgr_process_message_init(99), 0);
    EXPECT_EQ(g_option_sets.load(), sets);
}

}  // namespace
