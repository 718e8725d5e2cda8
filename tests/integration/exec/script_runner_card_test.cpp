// The script runner on the desk card: the card information stand-in, the
// desk's /bin/dornboot, its pre-reset script and image files, in the card
// sandbox.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "capture.h"
#include "test_kit.h"
#include "exec_test_support.h"

using namespace exec_test;

namespace {

class ScriptRunnerCard : public ExecTest {
protected:
    void SetUp() override {
        ExecTest::SetUp();
        ASSERT_NE(getenv("CARD_SANDBOX"), nullptr) << "runs in the card sandbox only";
        unsetenv("CARD_SIM_CONFIG");  // the desk card of /etc/card-sim.conf
    }
};

// The header up to the time line, as the desk card gives it.
std::string desk_header(const std::string &script) {
    const std::string separator = std::string(52, '*') + "\n";
    return separator + "Output of Script file " + script + "\n" + separator +
           "Card Name --> lc48x10g\nCard Id   --> 513\nSlot Num  --> 3\nImage Information \n" +
           read_file("/.info") + read_file("/.burn");
}

TEST_F(ScriptRunnerCard, PreResetScriptOfTheDeskCardRunsIntoTheScriptLog) {
    ASSERT_NE(read_file("/.info"), "") << "the desk's image files are in place";
    StreamCapture out(1);
    EXPECT_EQ(lc_run_script(nullptr, nullptr), 0);
    EXPECT_EQ(out.finish(), "");
    const std::string log = read_file("/mnt/cf/perm/scriptlog");
    const std::string header = desk_header("/lc/ulon/bin/pre_reset_lc48x10g");
    ASSERT_EQ(log.substr(0, header.size()), header);
    const std::string rest = log.substr(header.size());
    EXPECT_EQ(rest.substr(24), "\n\n" + std::string(52, '*') +
                                   "\npre_reset: lc48x10g saving forwarding state\n"
                                   "pre_reset: nothing to drain on the desk\n");
}

TEST_F(ScriptRunnerCard, NamedScriptLogsUnderTmp) {
    const std::string script = path("boot-check.sh");
    write_file(script, "echo checking\nexit 4\n");
    EXPECT_EQ(lc_run_script(script.c_str(), nullptr), 0);
    const std::string log = read_file("/tmp/boot-check.sh.log");
    const std::string header = desk_header(script);
    ASSERT_EQ(log.substr(0, header.size()), header);
    EXPECT_EQ(log.substr(log.size() - 9), "checking\n");
}

}  // namespace
