// The library's own calls stay its own: this program defines the family's
// exported names itself, as a program or another library might, and the
// script runner still runs the real script, header and copies included.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "capture.h"
#include "exec_test_support.h"
#include "fake_cardinfo.h"

using namespace exec_test;

namespace {
int replaced_calls = 0;
}  // namespace

extern "C" {
int execute_cmd_argv_debug(const char *, char *const[], FILE *, FILE *, FILE *, cmd_debug_fn_t) {
    return ++replaced_calls, 99;
}
int execute_cmd_debug(const char *, FILE *, FILE *, FILE *, cmd_debug_fn_t) { return ++replaced_calls, 99; }
int execute_cmd_argv_with_io_debug(const char *, char *const[], const char *, const char *, const char *,
                                   cmd_debug_fn_t) {
    return ++replaced_calls, 99;
}
int execute_cmd_with_io_debug(const char *, const char *, const char *, const char *, cmd_debug_fn_t) {
    return ++replaced_calls, 99;
}
int cat_file(const char *, FILE *) { return ++replaced_calls, 99; }
int display_hdr(const char *, const char *) { return ++replaced_calls, 99; }
}

namespace {

class OwnNames : public ExecTest {};

TEST_F(OwnNames, ScriptRunnerRunsTheRealScriptWithItsHeader) {
    ASSERT_NE(getenv("CARD_SANDBOX"), nullptr) << "runs in the card sandbox only";
    fake_card::reset();
    write_file("/.info", "info of the image\n");
    write_file("/.burn", "");
    const std::string script = path("real.sh");
    write_file(script, "echo the real script ran\n");
    const std::string log = path("real.log");
    EXPECT_EQ(lc_run_script(script.c_str(), log.c_str()), 0);
    const std::string text = read_file(log);
    EXPECT_NE(text.find("Output of Script file " + script + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Image Information \ninfo of the image\n"), std::string::npos) << text;
    EXPECT_NE(text.find("the real script ran\n"), std::string::npos) << text;
    EXPECT_EQ(replaced_calls, 0);
}

}  // namespace
