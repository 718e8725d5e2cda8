// Copying a file to a stream.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "capture.h"
#include "exec_test_support.h"

using namespace exec_test;

namespace {

class CatFile : public ExecTest {};

// Everything cat_file writes, through a memory stream.
struct MemoryStream {
    MemoryStream() : stream(open_memstream(&data, &size)) {}
    ~MemoryStream() {
        if (stream) fclose(stream);
        free(data);
    }
    std::string contents() {
        fflush(stream);
        return std::string(data, size);
    }
    char *data = nullptr;
    size_t size = 0;
    FILE *stream;
};

// Lines of letters, so that a lost or repeated block shows.
std::string pattern(size_t length) {
    std::string text(length, '\n');
    for (size_t i = 0; i < length; ++i)
        if (i % 64 != 63) text[i] = static_cast<char>('a' + (i / 64) % 26);
    return text;
}

TEST_F(CatFile, CopiesWholeFileAcrossTheBufferSize) {
    for (size_t length : {size_t{0}, size_t{1}, size_t{1023}, size_t{1024}, size_t{1025}, size_t{2048},
                          size_t{5000}}) {
        std::string contents = pattern(length);
        write_file(path("f"), contents);
        MemoryStream out;
        EXPECT_EQ(cat_file(path("f").c_str(), out.stream), 0) << length;
        EXPECT_EQ(out.contents(), contents) << length;
    }
}

TEST_F(CatFile, NullArgumentsDoNothingAndMissingFileFails) {
    write_file(path("f"), "text");
    MemoryStream out;
    EXPECT_EQ(cat_file(nullptr, out.stream), 0);
    EXPECT_EQ(cat_file(path("f").c_str(), nullptr), 0);
    EXPECT_EQ(cat_file(path("missing").c_str(), out.stream), -1);
    EXPECT_EQ(out.contents(), "");
}

// A directory opens for reading, and its read fails (EISDIR): the copy is
// not whole, which the documented -1 says, whatever reached the stream.
TEST_F(CatFile, ReadThatFailsIsMinusOne) {
    MemoryStream out;
    EXPECT_EQ(cat_file(dir_.c_str(), out.stream), -1);
}

}  // namespace
