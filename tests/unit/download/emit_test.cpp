// Emission of one event: what the relay receives for each descriptor, and
// the upper-case buffer behind the facility name.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "download/download_internal.h"
#include "fake_relay.h"

namespace {

using lcutil::download::str_to_upper;
using lcutil::download::syslog_msg_emit;

// The relay fake keeps its events and hook in globals that outlive a test, so both are cleared
// before each one; the tests below count events from zero and index from the front.
class Emit : public ::testing::Test {
protected:
    void SetUp() override { fake_relay::reset(); }
};

// One descriptor and what the relay must get for it. The priority is the facility code 776 or-ed
// with the severity: 776 | 2 is 778, 776 | 4 is 780 and 776 | 5 is 781.
struct Row {
    const syslog_msg_t *msg;
    int priority;
    const char *formatted;
};

TEST_F(Emit, EveryDescriptorReachesTheRelayWithItsArguments) {
    const Row rows[] = {
        {&syslog_msg_IMG_DNLD_STARTED, 778,
         "<<%IMAGE_DNLD-2-IMG_DNLD_STARTED>>  Module image download process. T"},
        {&syslog_msg_IMG_DNLD_COMPLETE, 778,
         "<<%IMAGE_DNLD-2-IMG_DNLD_COMPLETE>>  Module image download process. T"},
        {&syslog_msg_IMG_DNLD_FAILED, 778, "<<%IMAGE_DNLD-2-IMG_DNLD_FAILED>>  Module image download process. T"},
        {&syslog_msg_ADDON_IMG_DNLD_STARTED, 781,
         "<<%IMAGE_DNLD-5-ADDON_IMG_DNLD_STARTED>>  Addon module image download process started. T"},
        {&syslog_msg_ADDON_IMG_DNLD_COMPLETE, 781,
         "<<%IMAGE_DNLD-5-ADDON_IMG_DNLD_COMPLETE>>  Addon module image download process completed. T"},
        {&syslog_msg_ADDON_IMG_DNLD_SUCCESSFUL, 781,
         "<<%IMAGE_DNLD-5-ADDON_IMG_DNLD_SUCCESSFUL>>  Addon module image download and install process "
         "successful. T"},
        {&syslog_msg_ADDON_IMG_DNLD_FAILED, 778,
         "<<%IMAGE_DNLD-2-ADDON_IMG_DNLD_FAILED>>  Module image download process failed. T"},
        {&syslog_msg_IMG_DNLD_FILE_SYSTEM_CHECK_ERROR, 778,
         "<<%IMAGE_DNLD-2-IMG_DNLD_FILE_SYSTEM_CHECK_ERROR>>  File System check failed: T"},
        {&syslog_msg_IMG_DNLD_FILE_SYSTEM_RECREATION, 780,
         "<<%IMAGE_DNLD-4-IMG_DNLD_FILE_SYSTEM_RECREATION>>  T. Partition was erased and successfully recreated."},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.msg->name);
        // Without this the events of earlier rows would pile up, and the size check and events[0]
        // would no longer speak for the current row.
        fake_relay::reset();
        const char *text = "T";
        syslog_msg_emit(row.msg, text);
        ASSERT_EQ(fake_relay::events.size(), 1u);
        const auto &e = fake_relay::events[0];
        EXPECT_EQ(e.kind, 1);
        EXPECT_EQ(e.dest.node, 0xfe000001u);
        EXPECT_EQ(e.dest.sap, 52u);
        EXPECT_EQ(e.priority, row.priority);
        // Both sides are pointers, so this compares addresses: a copy of the format with the same
        // characters would fail.
        EXPECT_EQ(e.format, row.msg->format);  // the descriptor's own text
        EXPECT_EQ(e.facility, "IMAGE_DNLD");
        EXPECT_EQ(e.severity, row.msg->severity);
        EXPECT_EQ(e.text, "T");
        EXPECT_EQ(e.formatted, row.formatted);
    }
}

TEST_F(Emit, RelayGetsACopyOfTheDestinationNotTheConstant) {
    syslog_msg_emit(&syslog_msg_IMG_DNLD_STARTED, "a");
    ASSERT_EQ(fake_relay::events.size(), 1u);
    // The address differs while node and sap, recorded during the call, match in the table test
    // above. A relay that writes to the record it is given therefore cannot alter the constant,
    // which is read again below.
    EXPECT_NE(fake_relay::events[0].dest_ptr, &lcutil::download::syslog_lc_dest);
    EXPECT_EQ(lcutil::download::syslog_lc_dest.node, 0xfe000001u);
    EXPECT_EQ(lcutil::download::syslog_lc_dest.sap, 52u);
}

// Both events carry the same facility pointer, so each emission overwrites the name left by the
// one before. A receiver that needs the name later has to copy it, as the fake does into its
// string.
TEST_F(Emit, FacilityNameComesFromOneSharedBuffer) {
    syslog_msg_emit(&syslog_msg_IMG_DNLD_STARTED, "first");
    syslog_msg_emit(&syslog_msg_IMG_DNLD_COMPLETE, "second");
    ASSERT_EQ(fake_relay::events.size(), 2u);
    EXPECT_EQ(fake_relay::events[0].facility_ptr, fake_relay::events[1].facility_ptr);
    EXPECT_EQ(fake_relay::events[1].facility, "IMAGE_DNLD");
}

TEST_F(Emit, PriorityFollowsTheFacilityCodeAndSeverity) {
    // A caller's own facility and descriptor: severity or-ed into the code.
    syslog_fac_t fac = {"", 23 << 3, 0, 0};
    // In this format "%%" gives a plain percent sign and the first "%s" takes the facility name,
    // here empty, so the result goes straight from "<<%" to "-6-X>> t". The priority is 184 | 6,
    // which is 190.
    const syslog_msg_t msg = {"X", &fac, "<<%%%s-%d-X>> %s", "LC", 6};
    syslog_msg_emit(&msg, "t");
    ASSERT_EQ(fake_relay::events.size(), 1u);
    EXPECT_EQ(fake_relay::events[0].priority, (23 << 3) | 6);
    EXPECT_EQ(fake_relay::events[0].facility, "");  // an empty name stays empty
    EXPECT_EQ(fake_relay::events[0].formatted, "<<%-6-X>> t");
}

TEST(StrToUpper, UpperCasesIntoTheBuffer) {
    EXPECT_STREQ(str_to_upper("image_dnld"), "IMAGE_DNLD");
    EXPECT_STREQ(str_to_upper("Mixed-Case 9"), "MIXED-CASE 9");
    EXPECT_STREQ(str_to_upper(""), "");
    // Pointers are compared here: two different names give the same address, so a result holds
    // only until the next call. The empty name above must also end the buffer anew, or the
    // previous name would show through.
    EXPECT_EQ(str_to_upper("a"), str_to_upper("b"));
}

// A name that is too long is cut, not refused: 100 letters come back as 99, and in the last case
// the 200 trailing letters vanish. Each result is copied into a string before the next call reuses
// the buffer.
TEST(StrToUpper, LongNameKeepsItsFirst99Characters) {
    const std::string exact(99, 'q');
    EXPECT_EQ(std::string(str_to_upper(exact.c_str())), std::string(99, 'Q'));
    const std::string one_more(100, 'r');
    EXPECT_EQ(std::string(str_to_upper(one_more.c_str())), std::string(99, 'R'));
    const std::string longer = std::string(99, 'a') + std::string(200, 'z');
    EXPECT_EQ(std::string(str_to_upper(longer.c_str())), std::string(99, 'A'));
}

}  // namespace
