// The desk's stand-in messaging service itself: what the library and the
// peers rely on, and its robustness against dead processes and messages that
// arrive out of turn.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "capture.h"
#include "test_kit.h"
#include "desk.h"
#include "desk_programs.h"
#include "zel_sim.h"

namespace {

constexpr uint32_t kNode = 0xfe000000u;

// The consumer entry of an address in an opcode's list.
bool entry_exists(const SimDir &dir, uint32_t opcode, uint32_t sap) {
    char name[48];
    snprintf(name, sizeof name, "/consumers/%u/%08x-%u", opcode, kNode, sap);
    struct stat st;
    return stat((dir.path() + name).c_str(), &st) == 0;
}

long long now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

zel_addr addr_of(int32_t handle) {
    zel_addr a{};
    EXPECT_EQ(zel_sim_handle_addr(handle, &a), 0);
    return a;
}

// Runs body in a child that ends without unbinding anything, as a process
// that dies would.
template <typename Body>
void in_dying_child(Body body) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        body();
        _exit(0);
    }
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ZelSim, FreshAndFixedAddresses) {
    SimDir dir;
    const int32_t a = zel_bind(2, -1, nullptr, "a");
    const int32_t b = zel_bind(2, -1, nullptr, "b");
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    const zel_addr aa = addr_of(a), ba = addr_of(b);
    EXPECT_EQ(aa.node, kNode);
    EXPECT_NE(aa.sap, ba.sap);
    EXPECT_GE(aa.sap, 32768u);
    EXPECT_EQ(zel_sim_addr_alive(kNode, aa.sap), 1);

    const int32_t pm = zel_sim_bind_at(kNode, 924, "pm");
    ASSERT_GE(pm, 0);
    errno = 0;
    EXPECT_EQ(zel_sim_bind_at(kNode, 924, "second pm"), -1);
    EXPECT_EQ(errno, EADDRINUSE);
    EXPECT_EQ(zel_bind(2, 924, nullptr, "second pm"), -1);
    EXPECT_EQ(errno, EADDRINUSE);
    EXPECT_EQ(zel_sim_bind_at(kNode, 0, "zero"), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(zel_bind(2, 0, nullptr, "zero"), -1);
    EXPECT_EQ(errno, EINVAL);

    EXPECT_EQ(zel_unbind(pm, 0), 0);
    EXPECT_EQ(zel_sim_addr_alive(kNode, 924), 0);
    EXPECT_EQ(zel_unbind(pm, 0), -1);
    EXPECT_EQ(errno, EBADF);
    const zel_addr to = {kNode, ba.sap};
    EXPECT_EQ(zel_send(pm, &to, 1, nullptr, 0, nullptr, 0, 0), -1);
    EXPECT_EQ(errno, EBADF);
    const int32_t pm_again = zel_sim_bind_at(kNode, 924, "pm again");
    EXPECT_GE(pm_again, 0);

    EXPECT_EQ(zel_unbind(pm_again, 0), 0);
    EXPECT_EQ(zel_unbind(a, 0), 0);
    EXPECT_EQ(zel_unbind(b, 0), 0);
}

TEST(ZelSim, AnAddressLeftByADeadProcessIsTakenOver) {
    SimDir dir;
    in_dying_child([] {
        const int32_t h = zel_sim_bind_at(kNode, 700, "short-lived");
        if (h < 0 || zel_sim_register_consumer(h, 55) < 0) _exit(1);
    });
    // What it leaves behind: its consumer entry, and no live address.
    EXPECT_TRUE(entry_exists(dir, 55, 700));
    EXPECT_EQ(zel_sim_addr_alive(kNode, 700), 0);

    const int32_t asker = zel_bind(2, -1, nullptr, "asker");
    ASSERT_GE(asker, 0);
    EXPECT_EQ(zel_opc_num_consumers_get(asker, 55), 0);
    const int32_t h = zel_sim_bind_at(kNode, 700, "successor");
    ASSERT_GE(h, 0);
    EXPECT_EQ(zel_sim_addr_alive(kNode, 700), 1);
    // The successor is no consumer just because its predecessor was.
    EXPECT_EQ(zel_opc_num_consumers_get(asker, 55), 0);
    EXPECT_EQ(zel_unbind(h, 0), 0);
    EXPECT_EQ(zel_unbind(asker, 0), 0);
}

TEST(ZelSim, AForkedChildThatUnbindsLeavesTheParentsAddress) {
    SimDir dir;
    const int32_t h = zel_sim_bind_at(kNode, 710, "parent");
    ASSERT_GE(h, 0);
    in_dying_child([h] { zel_unbind(h, 0); });
    EXPECT_EQ(zel_sim_addr_alive(kNode, 710), 1);
    EXPECT_EQ(zel_unbind(h, 0), 0);
}

TEST(ZelSim, RepliesAreMatchedByTokenAndOtherMessagesWaitTheirTurn) {
    SimDir dir;
    const int32_t caller = zel_bind(2, -1, nullptr, "caller");
    const int32_t peer = zel_bind(2, -1, nullptr, "peer");
    ASSERT_GE(caller, 0);
    ASSERT_GE(peer, 0);
    const zel_addr peer_addr = addr_of(peer), caller_addr = addr_of(caller);

    zel_rr_slot slots[2];
    ASSERT_EQ(zel_send(caller, &peer_addr, 40, "one", 4, &slots[0], 0, 0), 0);
    ASSERT_EQ(zel_send(caller, &peer_addr, 40, "two", 4, &slots[1], 0, 0), 0);
    const uint32_t t1 = zel_rr_token_get(&slots[0]), t2 = zel_rr_token_get(&slots[1]);
    EXPECT_NE(t1, 0u);
    EXPECT_NE(t2, 0u);
    EXPECT_NE(t1, t2);

    zel_msg req[2];
    for (auto &r : req) ASSERT_EQ(zel_sim_recv_for(peer, &r, 0, 1000), 0);
    EXPECT_STREQ(static_cast<const char *>(zel_payload_get(&req[0])), "one");
    EXPECT_EQ(zel_opc_get(&req[0]), 40u);
    EXPECT_EQ(req[0].src.sap, caller_addr.sap);
    EXPECT_STREQ(zel_sim_sender_name(&req[0]), "caller");

    // Answers in the other order, with a one-way message in front of them.
    const zel_addr back = req[0].src;
    ASSERT_EQ(zel_send(peer, &back, 9, "note", 4, nullptr, 0, 0), 0);
    const uint32_t s2 = 22, s1 = 11;
    ASSERT_EQ(zel_sim_reply(peer, &req[1], &s2, 4), 0);
    ASSERT_EQ(zel_sim_reply(peer, &req[0], &s1, 4), 0);
    for (auto &r : req) ASSERT_EQ(zel_drop(peer, &r), 0);

    zel_recv_opts opts = {};
    opts.w[3] = t1;
    zel_msg m;
    ASSERT_EQ(zel_recv(caller, &m, &opts), 0);
    uint32_t word;
    ASSERT_EQ(m.payload_len, 4u);
    memcpy(&word, zel_payload_get(&m), 4);
    EXPECT_EQ(word, 11u);
    EXPECT_EQ(zel_opc_get(&m), 40u);
    ASSERT_EQ(zel_drop(caller, &m), 0);

    opts.w[3] = t2;
    ASSERT_EQ(zel_recv(caller, &m, &opts), 0);
    memcpy(&word, zel_payload_get(&m), 4);
    EXPECT_EQ(word, 22u);
    ASSERT_EQ(zel_drop(caller, &m), 0);

    // A token nobody answers times out; the one-way message is still there
    // for a receive of any message.
    opts.w[3] = t2 + 100;
    EXPECT_NE(zel_recv(caller, &m, &opts), 0);
    EXPECT_EQ(errno, ETIME);
    EXPECT_EQ(zel_errno_get(caller), ETIME);
    ASSERT_EQ(zel_sim_recv_for(caller, &m, 0, 0), 0);
    EXPECT_EQ(zel_opc_get(&m), 9u);
    EXPECT_EQ(m.token, 0u);
    // A one-way message awaits no reply.
    EXPECT_EQ(zel_sim_reply(caller, &m, &word, 4), -1);
    EXPECT_EQ(errno, EINVAL);
    ASSERT_EQ(zel_drop(caller, &m), 0);

    EXPECT_NE(zel_sim_recv_for(caller, &m, 0, 0), 0);
    EXPECT_EQ(errno, ENOMSG);

    EXPECT_EQ(zel_unbind(caller, 0), 0);
    EXPECT_EQ(zel_unbind(peer, 0), 0);
}

TEST(ZelSim, ALateReplyForTheAddresssEarlierOwnerIsNotTheNewOwners) {
    SimDir dir;
    const int32_t peer = zel_bind(2, -1, nullptr, "slow peer");
    ASSERT_GE(peer, 0);
    const zel_addr peer_addr = addr_of(peer);

    const int32_t first = zel_sim_bind_at(kNode, 720, "first owner");
    ASSERT_GE(first, 0);
    zel_rr_slot slot;
    ASSERT_EQ(zel_send(first, &peer_addr, 40, "old", 4, &slot, 0, 0), 0);
    ASSERT_EQ(zel_unbind(first, 0), 0);

    const int32_t second = zel_sim_bind_at(kNode, 720, "second owner");
    ASSERT_GE(second, 0);
    ASSERT_EQ(zel_send(second, &peer_addr, 40, "new", 4, &slot, 0, 0), 0);
    zel_recv_opts opts = {};
    opts.w[3] = zel_rr_token_get(&slot);

    zel_msg old_request, new_request;
    ASSERT_EQ(zel_sim_recv_for(peer, &old_request, 0, 1000), 0);
    ASSERT_EQ(zel_sim_recv_for(peer, &new_request, 0, 1000), 0);
    const uint32_t old_word = 1, new_word = 2;
    ASSERT_EQ(zel_sim_reply(peer, &old_request, &old_word, 4), 0);
    ASSERT_EQ(zel_sim_reply(peer, &new_request, &new_word, 4), 0);
    zel_drop(peer, &old_request);
    zel_drop(peer, &new_request);

    zel_msg m;
    ASSERT_EQ(zel_recv(second, &m, &opts), 0);
    uint32_t word;
    memcpy(&word, zel_payload_get(&m), 4);
    EXPECT_EQ(word, new_word);
    zel_drop(second, &m);
    zel_unbind(second, 0);
    zel_unbind(peer, 0);
}

TEST(ZelSim, PayloadsArriveWithTheirExactLength) {
    SimDir dir;
    const int32_t a = zel_bind(2, -1, nullptr, "a");
    ASSERT_GE(a, 0);
    const zel_addr self = addr_of(a);
    std::vector<unsigned char> big(65536);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i * 7);

    struct Case {
        const void *payload;
        uint32_t len;
    };
    // Small payloads travel and arrive in one block with their header;
    // the lengths around each block's end, and the largest, must arrive as
    // whole as the smallest.
    const Case cases[] = {{nullptr, 0},     {"abcde", 5},      {big.data(), 415},  {big.data(), 416},
                          {big.data(), 417}, {big.data(), 512}, {big.data(), 513},  {big.data(), 4096},
                          {big.data(), static_cast<uint32_t>(big.size())}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.len);
        ASSERT_EQ(zel_send(a, &self, 5, c.payload, c.len, nullptr, 0, 0), 0);
        zel_msg m;
        ASSERT_EQ(zel_sim_recv_for(a, &m, 0, 1000), 0);
        EXPECT_EQ(m.payload_len, c.len);
        if (c.len > 0) {
            EXPECT_EQ(memcmp(zel_payload_get(&m), c.payload, c.len), 0);
        }
        EXPECT_EQ(m.src.node, self.node);
        EXPECT_EQ(m.src.sap, self.sap);
        EXPECT_STREQ(zel_sim_sender_name(&m), "a");
        EXPECT_EQ(zel_drop(a, &m), 0);
    }
    EXPECT_EQ(zel_send(a, &self, 5, big.data(), 65537, nullptr, 0, 0), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    EXPECT_EQ(zel_send(a, &self, 5, nullptr, 3, nullptr, 0, 0), -1);
    EXPECT_EQ(errno, EINVAL);

    // Nobody at the destination.
    const zel_addr nobody = {kNode, 12345};
    zel_rr_slot slot;
    EXPECT_EQ(zel_send(a, &nobody, 5, "x", 1, &slot, 0, 0), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(zel_errno_get(a), ENOENT);
    EXPECT_EQ(zel_rr_token_get(&slot), 0u);
    EXPECT_EQ(zel_unbind(a, 0), 0);
}

TEST(ZelSim, OptionWordsBelongToAHandleAndAnOpcode) {
    SimDir dir;
    const int32_t a = zel_bind(2, -1, nullptr, "a");
    const int32_t b = zel_bind(2, -1, nullptr, "b");
    EXPECT_EQ(zel_options_get(a, 3102), 0);
    EXPECT_EQ(zel_options_set(a, 3102, 0x13), 0);
    EXPECT_EQ(zel_options_set(a, 1, 7), 0);
    EXPECT_EQ(zel_options_get(a, 3102), 0x13);
    EXPECT_EQ(zel_options_get(a, 1), 7);
    EXPECT_EQ(zel_options_get(b, 3102), 0);
    EXPECT_EQ(zel_options_set(a, 3102, 0x10), 0);
    EXPECT_EQ(zel_options_get(a, 3102), 0x10);
    zel_unbind(a, 0);
    zel_unbind(b, 0);
}

TEST(ZelSim, ConsumerListsFollowRegistrationAndUnbinding) {
    SimDir dir;
    const int32_t c1 = zel_sim_bind_at(kNode, 802, "c802");
    const int32_t c2 = zel_sim_bind_at(kNode, 801, "c801");
    const int32_t other = zel_bind(2, -1, nullptr, "other");
    const int32_t asker = zel_bind(2, -1, nullptr, "asker");
    ASSERT_EQ(zel_sim_register_consumer(c1, 66), 0);
    ASSERT_EQ(zel_sim_register_consumer(c2, 66), 0);
    ASSERT_EQ(zel_sim_register_consumer(other, 67), 0);

    ASSERT_EQ(zel_opc_num_consumers_get(asker, 66), 2);
    uint32_t saps[3] = {0, 0, 0};
    EXPECT_EQ(zel_opc_consumers_list(asker, 66, saps, 2), 2);
    EXPECT_EQ(saps[0], 801u);
    EXPECT_EQ(saps[1], 802u);
    // More entries than there are consumers cannot be filled.
    EXPECT_EQ(zel_opc_consumers_list(asker, 66, saps, 3), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(zel_opc_consumers_list(asker, 66, saps, 0), 0);

    EXPECT_EQ(zel_sim_unregister_consumer(c2, 66), 0);
    EXPECT_EQ(zel_opc_num_consumers_get(asker, 66), 1);
    EXPECT_EQ(zel_unbind(c1, 0), 0);
    EXPECT_EQ(zel_opc_num_consumers_get(asker, 66), 0);
    EXPECT_EQ(zel_opc_num_consumers_get(asker, 67), 1);
    zel_unbind(c2, 0);
    zel_unbind(other, 0);
    zel_unbind(asker, 0);
}

// An asker that keeps its last listing must see every change at once: here
// one consumer swapped for another, which leaves the directory's size as it
// was. The pause lets the listing be kept (the directory then changed before
// the lookup's own clock reading); the swap right after it must still show.
TEST(ZelSim, AKeptListingFollowsEveryChange) {
    SimDir dir;
    const int32_t asker = zel_bind(2, -1, nullptr, "asker");
    const int32_t c1 = zel_sim_bind_at(kNode, 811, "c811");
    const int32_t c2 = zel_sim_bind_at(kNode, 812, "c812");
    ASSERT_GE(asker, 0);
    ASSERT_EQ(zel_sim_register_consumer(c1, 68), 0);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        const bool first_listed = round % 2 == 0;
        usleep(10 * 1000);
        ASSERT_EQ(zel_opc_num_consumers_get(asker, 68), 1);
        uint32_t sap = 0;
        ASSERT_EQ(zel_opc_consumers_list(asker, 68, &sap, 1), 1);
        EXPECT_EQ(sap, first_listed ? 811u : 812u);
        ASSERT_EQ(zel_sim_unregister_consumer(first_listed ? c1 : c2, 68), 0);
        ASSERT_EQ(zel_sim_register_consumer(first_listed ? c2 : c1, 68), 0);
        ASSERT_EQ(zel_opc_num_consumers_get(asker, 68), 1);
        ASSERT_EQ(zel_opc_consumers_list(asker, 68, &sap, 1), 1);
        EXPECT_EQ(sap, first_listed ? 812u : 811u);
    }
    zel_unbind(c1, 0);
    zel_unbind(c2, 0);
    zel_unbind(asker, 0);
}

// Messages that come while a receive awaits another token are kept, up to
// 1024; more are dropped, and the handle says so once.
TEST(ZelSim, KeptMessagesBeyondTheLimitAreDroppedWithOneWarning) {
    SimDir dir;
    const int32_t h = zel_bind(2, -1, nullptr, "flooded");
    ASSERT_GE(h, 0);
    const zel_addr self = addr_of(h);
    constexpr uint32_t kSent = 1100, kBatch = 100, kKept = 1024;
    StreamCapture err(2);
    for (uint32_t sent = 0; sent < kSent;) {
        for (uint32_t i = 0; i < kBatch; ++i, ++sent)
            ASSERT_EQ(zel_send(h, &self, 1000 + sent, nullptr, 0, nullptr, 0, 0), 0) << sent;
        // Awaits a reply that nobody sends: what came meanwhile is kept.
        zel_msg m;
        ASSERT_EQ(zel_sim_recv_for(h, &m, 12345, 0), -1);
        ASSERT_EQ(errno, ENOMSG);
    }
    char warning[96];
    snprintf(warning, sizeof warning, "zel-sim: %08x-%u: %u messages waiting, dropping more\n", self.node, self.sap,
             kKept);
    EXPECT_EQ(err.finish(), warning);

    uint32_t first_wrong = 0, wrong = 0;
    for (uint32_t i = 0; i < kKept; ++i) {
        zel_msg m;
        ASSERT_EQ(zel_sim_recv_for(h, &m, 0, 0), 0) << i;
        if (zel_opc_get(&m) != 1000 + i && wrong++ == 0) first_wrong = i;
        zel_drop(h, &m);
    }
    EXPECT_EQ(wrong, 0u) << "kept out of order from message " << first_wrong;
    zel_msg m;
    EXPECT_EQ(zel_sim_recv_for(h, &m, 0, 0), -1);
    EXPECT_EQ(errno, ENOMSG);
    zel_unbind(h, 0);
}

// A receiver that does not read fills its socket's queue; the next send
// waits for room at most 2 s and fails, and room made lets sends through.
TEST(ZelSim, ASenderWaitsAtMostTwoSecondsForAReceiverThatDoesNotRead) {
    SimDir dir;
    const int32_t idle = zel_bind(2, -1, nullptr, "idle");
    const int32_t sender = zel_bind(2, -1, nullptr, "sender");
    ASSERT_GE(idle, 0);
    ASSERT_GE(sender, 0);
    const zel_addr to = addr_of(idle);
    int sent = 0, error = 0;
    long long took = 0;
    for (; sent < 100000; ++sent) {
        const long long started = now_ms();
        if (zel_send(sender, &to, 1, "x", 1, nullptr, 0, 0) != 0) {
            error = errno;
            took = now_ms() - started;
            break;
        }
    }
    EXPECT_GT(sent, 0);
    EXPECT_EQ(error, EAGAIN);
    EXPECT_GE(took, 1900);
    EXPECT_LT(took, 4000);
    zel_msg m;
    ASSERT_EQ(zel_sim_recv_for(idle, &m, 0, 0), 0);
    zel_drop(idle, &m);
    EXPECT_EQ(zel_send(sender, &to, 1, "x", 1, nullptr, 0, 0), 0);
    zel_unbind(idle, 0);
    zel_unbind(sender, 0);
}

// Whether a thread sleeps (in a receive, here).
bool sleeping(pid_t tid) {
    const std::string stat = read_file("/proc/self/task/" + std::to_string(tid) + "/stat");
    const size_t end = stat.rfind(')');
    return end != std::string::npos && stat.compare(end, 4, ") S ") == 0;
}

// An unbind while another thread waits in a receive on the handle ends that
// receive at once, and the address is free when the unbind returns.
TEST(ZelSim, AnUnbindEndsAReceiveWaitingOnAnotherThread) {
    SimDir dir;
    const int32_t h = zel_sim_bind_at(kNode, 730, "waiting");
    ASSERT_GE(h, 0);
    std::atomic<pid_t> tid{0};
    std::atomic<int> result{0}, error{0};
    std::thread waiter([&] {
        tid = static_cast<pid_t>(syscall(SYS_gettid));
        zel_msg m;
        result = zel_sim_recv_for(h, &m, 0, 20000);
        error = errno;
    });
    ASSERT_TRUE(wait_until([&] { return tid != 0 && sleeping(tid); }, 5000));
    const long long started = now_ms();
    EXPECT_EQ(zel_unbind(h, 0), 0);
    const int32_t again = zel_sim_bind_at(kNode, 730, "again");
    EXPECT_GE(again, 0) << strerror(errno);
    waiter.join();
    EXPECT_LT(now_ms() - started, 2000);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, EBADF);
    zel_unbind(again, 0);
}

// The bind name of the sender of the next message on the handle; "" when
// none comes within wait_ms (errno tells why).
std::string next_sender(int32_t handle, int wait_ms) {
    zel_msg m;
    if (zel_sim_recv_for(handle, &m, 0, wait_ms) != 0) return "";
    const std::string name = zel_sim_sender_name(&m);
    zel_drop(handle, &m);
    return name;
}

// Runs body in a child as another user (nobody, or the uid below it when
// nobody runs the test); false when this process cannot become another
// user (not root, or a user namespace that maps none).
bool as_another_user(const std::function<bool()> &body) {
    const uid_t other = geteuid() == 65534 ? 65533 : 65534;
    const pid_t pid = fork();
    if (pid == 0) {
        if (setresgid(other, other, other) != 0 || setresuid(other, other, other) != 0) _exit(3);
        _exit(body() ? 0 : 1);
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 1);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Any process may send to a socket's name, so every message says whose
// it is: one sent by another user is never taken.
TEST(ZelSim, MessagesFromAnotherUserAreNotTaken) {
    SimDir dir;
    const int32_t h = zel_bind(2, -1, nullptr, "receiver");
    const int32_t mine = zel_bind(2, -1, nullptr, "mine");
    const int32_t theirs = zel_bind(2, -1, nullptr, "theirs");
    ASSERT_GE(h, 0);
    ASSERT_GE(mine, 0);
    ASSERT_GE(theirs, 0);
    const zel_addr to = addr_of(h);
    // The handle was bound before: only the send is another user's.
    if (!as_another_user([&] { return zel_send(theirs, &to, 7, "theirs", 7, nullptr, 0, 0) == 0; })) {
        for (int32_t handle : {h, mine, theirs}) zel_unbind(handle, 0);
        GTEST_SKIP() << "cannot become another user here";
    }
    ASSERT_EQ(zel_send(mine, &to, 7, "mine", 5, nullptr, 0, 0), 0);
    EXPECT_EQ(next_sender(h, 1000), "mine");
    EXPECT_EQ(next_sender(h, 200), "");
    EXPECT_EQ(errno, ETIME);
    for (int32_t handle : {h, mine, theirs}) zel_unbind(handle, 0);
}

// The uid that an owner outside this user namespace shows as.
uid_t overflow_uid() {
    unsigned uid = 65534;
    if (FILE *f = fopen("/proc/sys/kernel/overflowuid", "re")) {
        if (fscanf(f, "%u", &uid) != 1) uid = 65534;
        fclose(f);
    }
    return static_cast<uid_t>(uid);
}

// Where a desk program goes when nobody names a directory: a place that no
// other user can make or rename first, so that nobody can take it from the
// user. The directory it lies in is this user's, every one above it is
// this user's or root's (in a user namespace the host's root shows as the
// overflow uid), and none is writable by anyone else.
TEST(ZelSim, TheDefaultDirectoryIsOneNoOtherUserCanTake) {
    SimDir scratch;
    std::string dir;
    {
        const std::string runtime = getenv("XDG_RUNTIME_DIR") ? getenv("XDG_RUNTIME_DIR") : "";
        unsetenv("ZEL_SIM_DIR");
        unsetenv("XDG_RUNTIME_DIR");
        DeskProcess tool;
        int status = -1;
        const bool ran = tool.start(DESK_ZEL_SIM, {"dir"}, scratch.path() + "/dir.out") && tool.wait_exit(10000, &status);
        setenv("ZEL_SIM_DIR", scratch.path().c_str(), 1);
        if (!runtime.empty()) setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        ASSERT_TRUE(ran && WIFEXITED(status) && WEXITSTATUS(status) == 0);
        dir = tool.output();
    }
    // None at all (no home, as for nobody): every bind is refused, saying so.
    if (dir == "\n") GTEST_SKIP() << "this user has no runtime or home directory for a default";
    ASSERT_TRUE(dir.size() > 2 && dir.front() == '/' && dir.back() == '\n') << dir;
    dir.pop_back();
    const std::string parent = dir.substr(0, dir.rfind('/'));
    struct stat st;
    ASSERT_EQ(stat(parent.c_str(), &st), 0) << parent;
    EXPECT_EQ(st.st_uid, geteuid()) << parent << ", in " << dir;
    for (std::string at = parent; !at.empty(); at.resize(at.rfind('/'))) {
        ASSERT_EQ(stat(at.c_str(), &st), 0) << at;
        EXPECT_TRUE(st.st_uid == geteuid() || st.st_uid == 0 || st.st_uid == overflow_uid())
            << at << " is uid " << st.st_uid << "'s, in " << dir;
        EXPECT_EQ(st.st_mode & 022, 0u) << at << " is writable by others, in " << dir;
    }
}

// Two desks at once, as two users or two test runs have them: the same
// addresses bound in both, and each handle sees only its own desk, whatever
// the environment says after it was bound.
TEST(ZelSim, TwoDesksDoNotSeeEachOther) {
    SimDir first, second;
    const auto use = [](const SimDir &d) { setenv("ZEL_SIM_DIR", d.path().c_str(), 1); };
    use(first);
    const int32_t pm1 = zel_sim_bind_at(kNode, 924, "pm one");
    const int32_t asker1 = zel_bind(2, -1, nullptr, "asker one");
    use(second);
    const int32_t pm2 = zel_sim_bind_at(kNode, 924, "pm two");
    const int32_t asker2 = zel_bind(2, -1, nullptr, "asker two");
    ASSERT_GE(pm1, 0);
    ASSERT_GE(asker1, 0);
    ASSERT_GE(pm2, 0) << strerror(errno);
    ASSERT_GE(asker2, 0);
    EXPECT_EQ(addr_of(asker1).sap, addr_of(asker2).sap);  // fresh SAPs are counted per desk

    ASSERT_EQ(zel_sim_register_consumer(pm2, 91), 0);
    EXPECT_EQ(zel_opc_num_consumers_get(asker1, 91), 0);
    EXPECT_EQ(zel_opc_num_consumers_get(asker2, 91), 1);

    const zel_addr pm = {kNode, 924};
    ASSERT_EQ(zel_send(asker1, &pm, 5, "one", 4, nullptr, 0, 0), 0);
    EXPECT_EQ(next_sender(pm1, 1000), "asker one");
    EXPECT_EQ(next_sender(pm2, 0), "");
    EXPECT_EQ(errno, ENOMSG);

    EXPECT_EQ(zel_unbind(pm2, 0), 0);
    EXPECT_EQ(zel_sim_addr_alive(kNode, 924), 0);
    use(first);
    EXPECT_EQ(zel_sim_addr_alive(kNode, 924), 1);
    for (int32_t h : {pm1, asker1, asker2}) EXPECT_EQ(zel_unbind(h, 0), 0);
}

// Desks made one after another, each removed while a handle of it is still
// bound, as a test run that is killed leaves them: a file system may give a
// new directory the inode of a removed one, and the new desk must still
// share nothing with the old.
TEST(ZelSim, ADeskMadeAfterAnotherWasRemovedSharesNothingWithIt) {
    std::vector<int32_t> left_bound;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        SimDir dir;
        const int32_t pm = zel_sim_bind_at(kNode, 924, "pm");
        EXPECT_GE(pm, 0) << strerror(errno);
        if (pm >= 0) left_bound.push_back(pm);
    }
    for (int32_t h : left_bound) zel_unbind(h, 0);
}

// A receive that gets nothing waits its whole wait and no longer, whatever
// wait the receive before it had.
TEST(ZelSim, AReceiveWaitsItsOwnWait) {
    SimDir dir;
    const int32_t h = zel_bind(2, -1, nullptr, "waiting");
    ASSERT_GE(h, 0);
    struct Row {
        int before_ms, wait_ms;
    };
    for (const Row &row : {Row{100, 190}, Row{600, 150}, Row{20, 300}}) {
        SCOPED_TRACE(std::to_string(row.before_ms) + " ms, then " + std::to_string(row.wait_ms) + " ms");
        zel_msg m;
        ASSERT_EQ(zel_sim_recv_for(h, &m, 0, row.before_ms), -1);
        const long long started = now_ms();
        ASSERT_EQ(zel_sim_recv_for(h, &m, 0, row.wait_ms), -1);
        const long long took = now_ms() - started;
        EXPECT_EQ(errno, ETIME);
        EXPECT_GE(took, row.wait_ms);
        EXPECT_LT(took, row.wait_ms + 100);
    }
    zel_unbind(h, 0);
}

// A message that comes while a receive awaits another token neither ends
// the wait early nor lengthens it: the awaited reply that comes later within
// the wait is taken, and a wait for a reply that never comes ends on time.
TEST(ZelSim, AMessageOutOfTurnLeavesTheWaitAsItWas) {
    SimDir dir;
    const int32_t caller = zel_bind(2, -1, nullptr, "caller");
    const int32_t peer = zel_bind(2, -1, nullptr, "peer");
    ASSERT_GE(caller, 0);
    ASSERT_GE(peer, 0);
    const zel_addr peer_addr = addr_of(peer);
    struct Row {
        bool answered;
        int wait_ms;
    };
    for (const Row &row : {Row{true, 1000}, Row{false, 300}}) {
        SCOPED_TRACE(row.answered ? "answered after 150 ms" : "never answered");
        zel_rr_slot slot;
        ASSERT_EQ(zel_send(caller, &peer_addr, 41, "ask", 4, &slot, 0, 0), 0);
        // The peer sends a note at once, and answers (or not) 150 ms later.
        std::thread answering([&] {
            zel_msg request;
            ASSERT_EQ(zel_sim_recv_for(peer, &request, 0, 1000), 0);
            const zel_addr back = request.src;
            EXPECT_EQ(zel_send(peer, &back, 9, "note", 5, nullptr, 0, 0), 0);
            usleep(150 * 1000);
            const uint32_t word = 7;
            if (row.answered) {
                EXPECT_EQ(zel_sim_reply(peer, &request, &word, 4), 0);
            }
            zel_drop(peer, &request);
        });
        zel_msg m;
        const long long started = now_ms();
        const int32_t rc = zel_sim_recv_for(caller, &m, zel_rr_token_get(&slot), row.wait_ms);
        const long long took = now_ms() - started;
        answering.join();
        if (row.answered) {
            ASSERT_EQ(rc, 0);
            uint32_t word = 0;
            ASSERT_EQ(m.payload_len, 4u);
            memcpy(&word, zel_payload_get(&m), 4);
            EXPECT_EQ(word, 7u);
            zel_drop(caller, &m);
        } else {
            ASSERT_EQ(rc, -1);
            EXPECT_EQ(errno, ETIME);
            EXPECT_GE(took, row.wait_ms);
            EXPECT_LT(took, row.wait_ms + 100);
        }
        // The note waited its turn.
        ASSERT_EQ(zel_sim_recv_for(caller, &m, 0, 0), 0);
        EXPECT_STREQ(static_cast<const char *>(zel_payload_get(&m)), "note");
        zel_drop(caller, &m);
    }
    zel_unbind(caller, 0);
    zel_unbind(peer, 0);
}

// A directory that another user owns: the root directory unless it is this
// user's (root's), else one made here and given away. Empty when neither
// works.
std::string foreign_directory(const SimDir &dir) {
    struct stat st;
    if (stat("/", &st) == 0 && st.st_uid != geteuid()) return "/";
    const std::string path = dir.path() + "/someone-elses";
    if (mkdir(path.c_str(), 0700) != 0 || chown(path.c_str(), 65534, 65534) != 0) return "";
    return path;
}

// A directory that cannot serve is refused, and the refusal names it, once
// however often a program tries.
TEST(ZelSim, ADirectoryThatCannotServeIsNamed) {
    SimDir dir;
    const std::string file = dir.path() + "/a-file";
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    // A scope that is not the service's: its last digit is not hexadecimal.
    const std::string bad_scope = dir.path() + "/bad-scope";
    ASSERT_EQ(mkdir(bad_scope.c_str(), 0700), 0);
    const int scope_fd = open((bad_scope + "/.scope").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(scope_fd, 0);
    const char digits[] = "0123456789abcdef0123456789ABCDEg";
    ASSERT_EQ(write(scope_fd, digits, 32), 32);
    close(scope_fd);

    struct Case {
        const char *what;
        std::string path;
        int error;
        std::string reason;
    };
    std::vector<Case> cases = {
        {"a file", file, ENOTDIR, strerror(ENOTDIR)},
        {"in a directory that is not there", dir.path() + "/missing/desk", ENOENT, strerror(ENOENT)},
        {"with a scope that is not hexadecimal", bad_scope, EINVAL, "its .scope is not 32 hexadecimal digits"},
    };
    // Not where the test cannot have another user's directory (a user
    // namespace that maps nobody else, as the emulated card's).
    const std::string foreign = foreign_directory(dir);
    struct stat st;
    if (!foreign.empty() && stat(foreign.c_str(), &st) == 0) {
        cases.push_back({"owned by another user", foreign, EACCES,
                         "owned by uid " + std::to_string(st.st_uid) + ", not by uid " + std::to_string(geteuid())});
    } else {
        printf("no directory of another user here: that case is not tried\n");
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        setenv("ZEL_SIM_DIR", c.path.c_str(), 1);
        StreamCapture err(2);
        for (int attempt = 0; attempt < 2; ++attempt) {
            errno = 0;
            EXPECT_EQ(zel_sim_bind_at(kNode, 924, "pm"), -1);
            EXPECT_EQ(errno, c.error);
        }
        EXPECT_EQ(err.finish(),
                  "zel-sim: cannot use directory " + c.path + ": " + c.reason + " (ZEL_SIM_DIR chooses another)\n");
    }
    setenv("ZEL_SIM_DIR", dir.path().c_str(), 1);
}

int open_descriptors() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

// A handle keeps the directories of the lists it looks up open, but only so
// many: one that asks about many opcodes must not run out of descriptors,
// and still sees every change of every list.
TEST(ZelSim, AHandleHoldsFewListsOpen) {
    SimDir dir;
    constexpr uint32_t kOpcodes = 40, kFirst = 2000;
    const int32_t consumer = zel_bind(2, -1, nullptr, "consumer");
    const int32_t asker = zel_bind(2, -1, nullptr, "asker");
    ASSERT_GE(consumer, 0);
    ASSERT_GE(asker, 0);
    for (uint32_t op = kFirst; op < kFirst + kOpcodes; ++op) ASSERT_EQ(zel_sim_register_consumer(consumer, op), 0);
    const int before = open_descriptors();
    for (uint32_t op = kFirst; op < kFirst + kOpcodes; ++op) EXPECT_EQ(zel_opc_num_consumers_get(asker, op), 1) << op;
    EXPECT_LE(open_descriptors() - before, 16);
    const uint32_t last = kFirst + kOpcodes - 1;
    ASSERT_EQ(zel_sim_unregister_consumer(consumer, last), 0);
    EXPECT_EQ(zel_opc_num_consumers_get(asker, last), 0);
    EXPECT_EQ(zel_opc_num_consumers_get(asker, kFirst), 1);
    zel_unbind(consumer, 0);
    zel_unbind(asker, 0);
}

}  // namespace
