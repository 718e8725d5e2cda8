// Versions and utilities through lcutil: the answers on standard output and
// the exit status when the library finds nothing. Runs in the card sandbox
// (device nodes, the stand-in error maps and timer).
#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tool_runner.h"

namespace {

// One command line with its expected result. out is compared exactly, so the final newline belongs
// in it.
struct Answer {
    std::vector<std::string> args;
    int status;
    std::string out;  // the whole of standard output
};

// The s.empty() test puts a space before each word but the first.
std::string joined(const std::vector<std::string> &words) {
    std::string s;
    for (const std::string &w : words) s += (s.empty() ? "" : " ") + w;
    return s;
}

// Uses EXPECT checks throughout, so one wrong row does not hide the rows after it; each message
// names the command line it belongs to.
void expect_answers(const std::vector<Answer> &cases) {
    for (const Answer &c : cases) {
        const ToolRun run = run_tool(c.args);
        EXPECT_EQ(run.status, c.status) << joined(c.args) << "\nstderr: " << run.err;
        EXPECT_EQ(run.out, c.out) << joined(c.args);
        // A failure says what on standard error; a success says nothing there.
        if (c.status == 0) EXPECT_EQ(run.err, "") << joined(c.args);
        else EXPECT_NE(run.err.find("lcutil "), std::string::npos) << joined(c.args);
    }
}

// Numbers compare as numbers, so 4.0(10) is above 4.0(9). The letter outranks the patch: 4.0(1)P5
// sorts below 4.0(1a), and a version without letter or patch comes before those that have one.
// Parsing tolerates text after a complete version, as in "4.0(1)P2x", but not a missing
// maintenance number or a second letter.
TEST(ToolVersions, ParseCompareSort) {
    expect_answers({
        {{"version", "parse", "4.0(1a)P2"}, 0, "major=4 minor=0 maint=1 letter=a patch=2\n"},
        {{"version", "parse", "4.0(1)"}, 0, "major=4 minor=0 maint=1 letter= patch=\n"},
        {{"version", "parse", "12.2(33) build 7"}, 0, "major=12 minor=2 maint=33 letter= patch=\n"},
        {{"version", "parse", "4.0(1)P2x"}, 0, "major=4 minor=0 maint=1 letter= patch=2\n"},
        {{"version", "parse", "4.0(1ab)"}, 1, ""},
        {{"version", "parse", "4.0"}, 1, ""},
        {{"version", "compare", "4.0(1)P5", "4.0(1a)"}, 0, "-1\n"},
        {{"version", "compare", "4.0(10)", "4.0(9)"}, 0, "1\n"},
        {{"version", "compare", "4.0(1a)P2", "4.0(1a)P2"}, 0, "0\n"},
        {{"version", "compare", "4.0(1)", "4.0(1)N1"}, 1, ""},
        {{"version", "sort", "4.1(0)", "4.0(1a)P1", "4.0(10)", "4.0(1)P2", "4.0(1b)", "4.0(1)", "4.0(2)",
          "4.0(1a)", "4.0(1)P1"},
         0, "4.0(1)\n4.0(1)P1\n4.0(1)P2\n4.0(1a)\n4.0(1a)P1\n4.0(1b)\n4.0(2)\n4.0(10)\n4.1(0)\n"},
        {{"version", "sort", "4.0(2)", "junk"}, 1, ""},
    });
}

// The entry picked is the highest one not above the running version, counted from 0: 4.0(3) falls
// between entries 1 and 2 and gets 1. A running version that does not parse gets the last entry,
// while one below the whole table gets none. A table entry that does not parse fails the command.
TEST(ToolVersions, HitlessRevisionPicksTheEntryOrSaysNone) {
    const std::vector<std::string> table = {"4.0(1)", "4.0(2)", "4.1(1)"};
    // Builds the command line for one running version against the shared table, which is captured
    // by reference.
    auto with = [&](const std::string &running) {
        std::vector<std::string> args = {"hitless-rev", running};
        args.insert(args.end(), table.begin(), table.end());
        return args;
    };
    expect_answers({
        {with("4.0(2)"), 0, "entry=1 version=4.0(2)\n"},
        {with("4.0(3)"), 0, "entry=1 version=4.0(2)\n"},
        {with("4.0(1a)"), 0, "entry=0 version=4.0(1)\n"},
        {with("5.0(1)"), 0, "entry=2 version=4.1(1)\n"},
        {with("4.0"), 0, "entry=2 version=4.1(1)\n"},
        {with("3.9(9)"), 1, ""},
        {{"hitless-rev", "4.0(5)", "4.0(1)", "4.0", "4.1(1)"}, 1, ""},
    });
}

// Bit n of the mask is port n + 1: 0xb has bits 0, 1 and 3 set, hence "1-2, 4". The hex bytes come
// out last first, with zeros appended up to the asked length, and a length too short for the
// digits is an error. In num the 0x prefix is not counted as digits, a third argument limits how
// many are read, and 4294967296 wraps to 0 in 32 bits while still counting 10 digits.
TEST(ToolUtilities, PortsHexNumbers) {
    expect_answers({
        {{"ports", "0"}, 0, "\n"},
        {{"ports", "0xb"}, 0, "1-2, 4\n"},
        {{"ports", "7"}, 0, "1-3\n"},
        {{"ports", "0x8000000000000001"}, 0, "1, 64\n"},
        {{"ports", "0xffffffffffffffff"}, 0, "1-64\n"},
        {{"ports", "18446744073709551615"}, 0, "1-64\n"},
        {{"ports", "0x3000000f0"}, 0, "5-8, 33-34\n"},
        {{"hex", "1234"}, 0, "34 12\n"},
        {{"hex", "abCD"}, 0, "cd ab\n"},
        {{"hex", "00ff", "4"}, 0, "ff 00 00 00\n"},
        {{"hex", "1234", "1"}, 1, ""},
        {{"hex", "1g", "1"}, 1, ""},
        {{"hex", ""}, 1, ""},
        {{"num", "123", "10"}, 0, "value=123 digits=3\n"},
        {{"num", "0x1F", "16"}, 0, "value=31 digits=2\n"},
        {{"num", "12345", "10", "3"}, 0, "value=123 digits=3\n"},
        {{"num", "777", "8"}, 0, "value=511 digits=3\n"},
        {{"num", "4294967296", "10"}, 0, "value=0 digits=10\n"},
        {{"num", "78", "8"}, 1, ""},
        {{"num", "0x10", "10"}, 1, ""},
        {{"num", "", "10"}, 1, ""},
    });
}

// 0x00100203 is id 1, selector 2, value 3. 0xc01ff203 differs only in bits outside these fields
// and gives the same text, and 0x00100403 asks for selector 4, which has no map.
TEST(ToolUtilities, ErrorTextsFromThePlatformMaps) {
    expect_answers({
        {{"errstr", "type", "1"}, 0, "Parity error\n"},
        // The library's NULL is no answer: nothing on standard output.
        {{"errstr", "type", "9"}, 1, ""},
        {{"errstr", "type", "-1"}, 1, ""},
        {{"errstr", "code", "0x00100203"}, 0, "MAC rx FIFO overflow\n"},
        {{"errstr", "code", "0xc01ff203"}, 0, "MAC rx FIFO overflow\n"},
        {{"errstr", "code", "0x00100403"}, 1, ""},
    });
}

TEST(ToolUtilities, NextTimeoutCarriesThePeriodStartBetweenSteps) {
    const ToolRun first = run_tool({"next-timeout", "10"});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(field(first.out, "expired"), "0");
    EXPECT_EQ(field(first.out, "remaining"), "10");
    const int start = atoi(field(first.out, "start").c_str());
    // atoi gives 0 for text without a number, so this also stops the test before such a start is
    // used in the sums below.
    ASSERT_GT(start, 20);

    const ToolRun running = run_tool({"next-timeout", "10", std::to_string(start - 4)});
    EXPECT_EQ(field(running.out, "expired"), "0");
    const int remaining = atoi(field(running.out, "remaining").c_str());
    // Four of the ten seconds are gone, which leaves 6, or 5 if the clock passed a second between
    // the two runs.
    EXPECT_TRUE(remaining == 6 || remaining == 5) << running.out;
    EXPECT_EQ(field(running.out, "start"), std::to_string(start - 4));

    const ToolRun late = run_tool({"next-timeout", "10", std::to_string(start - 25)});
    EXPECT_EQ(field(late.out, "expired"), "1");
    EXPECT_EQ(field(late.out, "remaining"), "10");
    // The new period starts at the time of this later run, which may be past the first start.
    EXPECT_GE(atoi(field(late.out, "start").c_str()), start);
}

TEST(ToolUtilities, DeviceNodesAppearWithTheDriversMajor) {
    ASSERT_STREQ(getenv("CARD_SANDBOX"), "1") << "runs inside the card sandbox";
    // Tries out the right to make nodes with the numbers of /dev/null. Only EPERM skips the test;
    // errno is read only after mknod has failed.
    if (mknod("/dev/tool-test-probe", S_IFCHR | 0600, makedev(1, 3)) != 0 && errno == EPERM) {
        GTEST_SKIP() << "this sandbox may not make device nodes";
    }
    unlink("/dev/tool-test-probe");

    // "misc" is in every kernel's list of character drivers. The node type
    // is the option's; the permission bits are added to read and write for
    // everyone.
    struct Case {
        std::vector<std::string> args;
        bool block;
        // The expected mode after the octal argument is combined with 0666: 0100 gives 0766, and
        // 1001 gives 01667 with the sticky bit.
        unsigned perms;
    } cases[] = {
        {{"mknodes", "misc", "3"}, false, 0666},
        {{"mknodes", "--char", "misc", "3", "0"}, false, 0666},
        {{"mknodes", "--block", "misc", "3", "0100"}, true, 0766},
        {{"mknodes", "misc", "3", "1001"}, false, 01667},
    };
    for (const Case &c : cases) {
        const std::vector<std::string> &args = c.args;  // for the messages
        const ToolRun run = run_tool(args);
        ASSERT_EQ(run.status, 0) << joined(args) << "\n" << run.err;
        // 10 is the Linux major number of the misc character driver, and the block case reuses it
        // for its nodes.
        EXPECT_EQ(run.out, "major=10\n");
        for (int minor = 0; minor < 3; ++minor) {
            struct stat st;
            const std::string path = "/dev/misc" + std::to_string(minor);
            ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
            EXPECT_EQ(S_ISBLK(st.st_mode), c.block) << joined(args) << " " << path;
            EXPECT_EQ(S_ISCHR(st.st_mode), !c.block) << joined(args) << " " << path;
            // The mask 07777 keeps the sticky bit in the comparison along with the nine permission
            // bits.
            EXPECT_EQ(st.st_mode & 07777, c.perms) << joined(args) << " " << path;
            EXPECT_EQ(major(st.st_rdev), 10u) << path;
            // minor( here is the function-like macro of sys/sysmacros.h. It expands only before a
            // parenthesis, so the loop variable of the same name is left alone.
            EXPECT_EQ(minor(st.st_rdev), static_cast<unsigned>(minor)) << path;
            // The next case makes the same paths with another type or mode, so the old nodes have
            // to go first.
            unlink(path.c_str());
        }
    }

    const ToolRun missing = run_tool({"mknodes", "no-such-driver", "1"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_NE(missing.err.find("'no-such-driver' is not listed in /proc/devices"), std::string::npos);
}

}  // namespace
