// The process-manager requests travel over the desk's messaging service to
// the process manager's peer, which reports what arrived.
#include <string>

#include <gtest/gtest.h>

#include "capture.h"
#include "desk.h"
#include "desk_programs.h"
#include "lcutil/procmgr.h"
#include "zel_sim.h"

namespace {

// Runs a real peer process on a private desk, sends it one request after another, and compares the
// text it printed with a transcript written out beforehand. The peer must be bound before the
// first send and must have exited before its output is compared. The second test makes calls with
// no peer, to pin how a failed send shows in results and output.
TEST(PmRequestsOverTheService, ThePeerReceivesEveryRequestDecoded) {
    SimDir dir;
    const std::string path63 = "/lc/ulon/bin/" + std::string(50, 'a');
    const std::string expected =
        "opcode=405 request=shutdown name=\"ProcMgr Command\"\n"
        "opcode=410 request=partial-stop name=\"ProcMgr Command\"\n"
        "opcode=411 request=partial-start name=\"ProcMgr Command\"\n"
        "opcode=419 request=heartbeat name=\"ProcMgr Command\" switch=1 value=0x0000001e\n"
        "opcode=419 request=heartbeat name=\"ProcMgr Command\" switch=1 value=0xdeadface\n"
        "opcode=419 request=heartbeat name=\"ProcMgr Command\" switch=0 value=0xfffffffe\n"
        "opcode=438 request=start name=\"ProcMgr StartApp\" path=\"/lc/ulon/bin/ifmgr\" code=0\n"
        "opcode=439 request=stop name=\"ProcMgr StopApp\" path=\"/lc/ulon/bin/ifmgr\" code=1\n"
        "opcode=440 request=load-conf name=\"ProcMgr LoadConf\" path=\"/mnt/cf/perm/app.conf\" code=2\n"
        "opcode=438 request=start name=\"ProcMgr StartApp\" path=\"/lc/ulon\" code=3\n"
        "opcode=439 request=stop name=\"ProcMgr StopApp\" path=\"\" code=4\n"
        "opcode=438 request=start name=\"ProcMgr StartApp\" path=\"" + path63 + "\" code=0\n"
        "opcode=438 request=start name=\"ProcMgr StartApp\" path=\"/bin/say \\x22hi\\x22\\x0a\" code=0\n"
        // The rejected unload sends nothing: the next request is the last one.
        "opcode=405 request=shutdown name=\"ProcMgr Command\"\n";
    // Must equal the number of lines in expected: 15 calls are made below and one is rejected, so
    // 14 arrive. With a larger count the peer would still be waiting when wait_exit gives up.
    const int lines = 14;

    DeskProcess peer;
    ASSERT_TRUE(peer.start(DESK_PM_PEER, {"--count", std::to_string(lines)}, dir.path() + "/pm-peer.out"));
    // A send to an address nobody holds fails, so the first request must wait until the peer has
    // bound SAP 924.
    ASSERT_TRUE(wait_until([] { return zel_sim_addr_alive(0xfe000000u, 924) == 1; }, 5000));

    StreamCapture out;
    EXPECT_EQ(proc_mgr_zel_shutdown_pm(), 0);
    EXPECT_EQ(proc_mgr_zel_partial_stop(), 0);
    EXPECT_EQ(proc_mgr_zel_partial_start(), 0);
    EXPECT_EQ(proc_mgr_zel_hb_on(30), 0);
    // An all-ones argument arrives as 0xdeadface, while 30 above arrives unchanged as 0x0000001e.
    EXPECT_EQ(proc_mgr_zel_hb_on(0xFFFFFFFFu), 0);
    EXPECT_EQ(proc_mgr_zel_hb_off(0xFFFFFFFEu), 0);
    EXPECT_EQ(proc_mgr_zel_start_app("/lc/ulon/bin/ifmgr", 18), 0);
    // The length is only an upper bound: 40 exceeds the 18 characters, and the path still ends at
    // its terminator.
    EXPECT_EQ(proc_mgr_zel_stop_app("/lc/ulon/bin/ifmgr", 40), 0);
    EXPECT_EQ(proc_mgr_zel_load_conf("/mnt/cf/perm/app.conf", 21), 0);
    // Here the length cuts the path: 8 characters leave "/lc/ulon", and the 0 below leaves an
    // empty path.
    EXPECT_EQ(proc_mgr_zel_start_ent("/lc/ulon/bin/ifmgr", 8), 0);
    EXPECT_EQ(proc_mgr_zel_stop_ent("/lc/ulon/bin/ifmgr", 0), 0);
    // 13 characters of prefix and 50 of filler make 63, which must arrive whole.
    EXPECT_EQ(proc_mgr_zel_start_app(path63.c_str(), 63), 0);
    EXPECT_EQ(proc_mgr_zel_start_app("/bin/say \"hi\"\n", 14), 0);
    EXPECT_EQ(proc_mgr_zel_unload_conf("/mnt/cf/perm/app.conf", 21), -1);
    EXPECT_EQ(proc_mgr_zel_shutdown_pm(), 0);
    // Only the rejected unload may print; a line from any other call would break this match.
    EXPECT_EQ(out.finish(), "pm_zel_cmd_util:503:ERROR *** unsupported command\n");

    int status = -1;
    ASSERT_TRUE(peer.wait_exit(5000, &status)) << peer.output();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(peer.output(), expected);
}

TEST(PmRequestsOverTheService, WithoutTheProcessManagerSendsFail) {
    SimDir dir;
    StreamCapture out;
    EXPECT_LT(proc_mgr_zel_shutdown_pm(), 0);
    EXPECT_LT(proc_mgr_zel_hb_on(1), 0);
    // The application request reports the failed send and returns the
    // unbind's result.
    EXPECT_EQ(proc_mgr_zel_start_app("/bin/a", 6), 0);
    // errno 2 is ENOENT, as nobody is bound at the destination. The two command requests above add
    // no line of their own.
    EXPECT_EQ(out.finish(), "pm_zel_cmd_util:518:ERROR *** zel_send() unsuccessful, errno=2\n");
}

}  // namespace
