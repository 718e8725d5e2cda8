// The desk's messaging stand-in as a user meets it: the directory a desk
// program takes when nobody names one (each user's own), and the shell
// tool that waits for an address and lists consumers. Runs in the card
// sandbox, whose /tmp is its own.
#include <cerrno>
#include <cstdlib>
#include <ftw.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "capture.h"
#include "desk.h"
#include "desk_programs.h"
#include "test_kit.h"

namespace {

int remove_entry(const char *path, const struct stat *, int, FTW *) { return remove(path); }
void remove_tree(const std::string &path) { nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

// Sets (or, with null, unsets) an environment variable for the life of the
// object.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const char *value) : name_(name) {
        const char *old = getenv(name);
        if (old) old_ = std::make_unique<std::string>(old);
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    const char *name_;
    std::unique_ptr<std::string> old_;
};

struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs zel-sim with args in the test's environment.
ToolRun zel_sim(const std::string &scratch, const std::vector<std::string> &args) {
    ToolRun run;
    StreamCapture err(2);
    DeskProcess tool;
    if (tool.start(DESK_ZEL_SIM, args, scratch + "/zel-sim.out") && tool.wait_exit(10000, &run.status))
        run.out = tool.output();
    run.err = err.finish();
    return run;
}

class DeskDirectory : public SandboxScratchTest {
protected:
    DeskDirectory() : SandboxScratchTest("zel-desk-test") {}

    void SetUp() override {
        SandboxScratchTest::SetUp();
        if (HasFatalFailure()) return;
        per_user_ = "/run/zel-sim";  // the sandbox's root is root
        remove_tree(per_user_);
    }
    void TearDown() override {
        SandboxScratchTest::TearDown();
        remove_tree(per_user_);
    }

    std::string per_user_;
};

// Where a desk program's directory is when ZEL_SIM_DIR does not say: under
// the login's runtime directory when that can hold it, else root's in /run
// (the sandbox's). Each is made at first use, mode 0700, the user's own.
TEST_F(DeskDirectory, EachUserHasOneOfItsOwn) {
    const std::string runtime = dir_ + "/run-user";
    const std::string foreign_runtime = dir_ + "/run-other";
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(foreign_runtime.c_str(), 0700), 0);
    // Without the host's root, the sandbox maps no other user to give it to.
    const bool have_foreign = chown(foreign_runtime.c_str(), 65534, 65534) == 0;

    struct Row {
        const char *what;
        std::string runtime_dir;  // empty: unset
        std::string expected;
    };
    const Row rows[] = {
        {"no runtime directory", "", per_user_},
        {"the login's runtime directory", runtime, runtime + "/zel-sim"},
        {"a runtime directory that is not there", dir_ + "/gone", per_user_},
        {"a relative runtime directory", "run-user", per_user_},
        {"another user's runtime directory", foreign_runtime, per_user_},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        if (row.runtime_dir == foreign_runtime && !have_foreign) continue;
        const ScopedEnv desk("ZEL_SIM_DIR", nullptr);
        const ScopedEnv login("XDG_RUNTIME_DIR", row.runtime_dir.empty() ? nullptr : row.runtime_dir.c_str());
        const ToolRun dir = zel_sim(dir_, {"dir"});
        EXPECT_EQ(dir.status, 0);
        EXPECT_EQ(dir.out, row.expected + "\n");

        // Listing consumers binds a handle, which makes the directory.
        remove_tree(row.expected);
        const ToolRun list = zel_sim(dir_, {"consumers", "7001"});
        EXPECT_EQ(list.status, 0) << list.err;
        EXPECT_EQ(list.out, "");
        struct stat st;
        ASSERT_EQ(stat(row.expected.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(st.st_uid, geteuid());
    }

    const ScopedEnv desk("ZEL_SIM_DIR", dir_.c_str());
    EXPECT_EQ(zel_sim(dir_, {"dir"}).out, dir_ + "\n");
}

// The shell tool: wait until an address is held, list an opcode's
// consumers, and say when nothing came in time.
TEST_F(DeskDirectory, TheShellToolWaitsAndLists) {
    SimDir dir;
    std::vector<std::unique_ptr<DeskProcess>> consumers;
    for (const char *sap : {"602", "601"}) {
        consumers.push_back(std::make_unique<DeskProcess>());
        ASSERT_TRUE(consumers.back()->start(DESK_ZEL_CONSUMER, {"--opcode", "7001", "--sap", sap},
                                            dir.path() + "/consumer-" + sap + ".out"));
    }
    for (const char *sap : {"601", "602"}) {
        const ToolRun wait = zel_sim(dir_, {"wait", "fe000000", sap, "5000"});
        EXPECT_EQ(wait.status, 0) << sap << ": " << wait.err;
    }
    const ToolRun list = zel_sim(dir_, {"consumers", "7001"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out, "601\n602\n");

    const ToolRun nobody = zel_sim(dir_, {"wait", "fe000000", "603", "100"});
    EXPECT_TRUE(WIFEXITED(nobody.status) && WEXITSTATUS(nobody.status) == 1);
    EXPECT_EQ(nobody.err, "zel-sim: nothing bound at fe000000-603 after 100 ms\n");

    consumers.clear();
    EXPECT_EQ(zel_sim(dir_, {"consumers", "7001"}).out, "");
}

}  // namespace
