// Running a command line: the split into words, its limits and its trace.
#include <cstdio>
#include <string>

#include "capture.h"
#include "exec_test_support.h"

using namespace exec_test;

namespace {

// Checks how execute_cmd_debug turns one line into a program and its arguments, and what it
// returns and traces. The tests mostly run a probe program whose first argument selects what it
// does, such as printing its words or creating a file. Trace lines collect in the shared list
// traced, which has to be cleared between the cases of a loop.
class SplitCommand : public ExecTest {};

// Both ends are included and each word brings its own blank in front, so the text can be appended
// to a line directly. The numbers are positions in the line: after the probe and "args", w3 to w15
// make 15 words.
std::string numbered_words(int first, int last) {
    std::string text;
    for (int i = first; i <= last; ++i) text += " w" + std::to_string(i);
    return text;
}

struct SplitCase {
    const char *name;
    std::string line;
    std::vector<std::string> words_after_mode;  // the words after "args"
};

TEST_F(SplitCommand, SplitsAtRunsOfBlanksAndTabsWithoutQuoting) {
    const SplitCase cases[] = {
        {"single blanks", kProbe + " args a b", {"a", "b"}},
        {"runs of blanks and tabs, blanks around", " \t " + kProbe + "  \targs\t\ta  b \t ", {"a", "b"}},
        {"quotes stay, blank inside splits", kProbe + " args \"x y\" 'z'", {"\"x", "y\"", "'z'"}},
        {"backslashes are ordinary", kProbe + " args a\\ b c\\t", {"a\\", "b", "c\\t"}},
        {"15 words run", kProbe + " args" + numbered_words(3, 15),
         {"w3", "w4", "w5", "w6", "w7", "w8", "w9", "w10", "w11", "w12", "w13", "w14", "w15"}},
    };
    for (const SplitCase &c : cases) {
        traced.clear();
        FILE *out = fopen(path("out").c_str(), "w");
        ASSERT_NE(out, nullptr);
        int result = execute_cmd_debug(c.line.c_str(), stdin, out, stderr, record_trace);
        // Closed before the file is read back below, and before the next case opens it again.
        fclose(out);
        EXPECT_EQ(result, 0) << c.name;

        std::vector<std::string> words{kProbe, "args"};
        words.insert(words.end(), c.words_after_mode.begin(), c.words_after_mode.end());
        std::string printed;
        // The trace starts with the line as given, blanks included, then names the program.
        std::vector<std::string> expected_trace{"  ORIGINAL CMD: " + c.line + "\n", "  cmd: " + kProbe + "\n"};
        for (size_t i = 0; i < words.size(); ++i) {
            // The probe prints its own path as word 0 too; the brackets would show a blank left on
            // a word.
            printed += "[" + words[i] + "]\n";
            expected_trace.push_back("  arg[" + std::to_string(i) + "]: " + words[i] + "\n");
        }
        EXPECT_EQ(read_file(path("out")), printed) << c.name;
        EXPECT_EQ(traced, expected_trace) << c.name;
    }
}

TEST_F(SplitCommand, SixteenWordsRunNothingAndGiveZero) {
    const std::string marker = path("ran");
    // Probe, "touch" and marker are three words, w4 to w16 another 13. The result is 0 although
    // nothing ran, so only the missing marker and the trace ending after the original line tell it
    // from success.
    const std::string line = kProbe + " touch " + marker + numbered_words(4, 16);
    EXPECT_EQ(execute_cmd_debug(line.c_str(), stdin, stdout, stderr, record_trace), 0);
    EXPECT_FALSE(file_exists(marker));
    EXPECT_EQ(traced, std::vector<std::string>{"  ORIGINAL CMD: " + line + "\n"});
}

// A line without a word names no program: nothing may run, and running
// nothing is a failure, not the success of a program.
TEST_F(SplitCommand, LineWithoutWordsRunsNothingAndFails) {
    struct Case {
        const char *name;
        const char *line;
        std::string traced_line;
    };
    const Case cases[] = {
        {"empty", "", "  ORIGINAL CMD: \n"},
        {"blanks and tabs only", " \t  \t", "  ORIGINAL CMD:  \t  \t\n"},
        {"null", nullptr, "  ORIGINAL CMD: (null)\n"},
    };
    for (const Case &c : cases) {
        traced.clear();
        EXPECT_EQ(execute_cmd_debug(c.line, stdin, stdout, stderr, record_trace), -1) << c.name;
        EXPECT_EQ(traced, std::vector<std::string>{c.traced_line}) << c.name;
    }
}

TEST_F(SplitCommand, ResultsPassThrough) {
    const std::pair<std::string, int> cases[] = {
        {kProbe + " exit 255", 255},
        {kProbe + " signal 9", -1},
        {path("missing") + " a b", 2},
    };
    for (const auto &[line, expected] : cases)
        EXPECT_EQ(execute_cmd_debug(line.c_str(), stdin, stdout, stderr, nullptr), expected) << line;
}

// The original line has a buffer of its own, twice the size of the others.
TEST_F(SplitCommand, OriginalLineIsCutTo511Characters) {
    // The 14 words w3 to w16 bring the line to 16, so nothing runs.
    const std::string line = "sixteen-words " + std::string(600, 'x') + numbered_words(3, 16);
    EXPECT_EQ(execute_cmd_debug(line.c_str(), stdin, stdout, stderr, record_trace), 0);
    ASSERT_EQ(traced.size(), 1u);
    // The limit includes the 16 characters of the label, so 495 of the line remain and the closing
    // newline is lost. The words behind the cut still counted, since 16 were found.
    EXPECT_EQ(traced[0], ("  ORIGINAL CMD: " + line).substr(0, 511));
}

}  // namespace
