// A 64-bit port map as runs of ports: "1-3, 5, 7-8".
#include <cstdio>

#include "lcutil/util.h"

namespace {

constexpr int kPorts = 64;
// The room each piece is formatted with: a number of up to ten digits with
// its terminator, and two such rooms with the dash for a range. Port
// numbers have at most two digits, so the room never cuts a piece.
constexpr size_t kNumberRoom = 11;
constexpr size_t kRangeRoom = 2 * kNumberRoom + 1;

class PortText {
public:
    explicit PortText(char *out) : out_(out) { out_[0] = '\0'; }

    // Appends one run.
    void add_run(int first, int last) {
        if (separator_due_) {
            out_[length_++] = ',';
            out_[length_++] = ' ';
        }
        if (first == last)
            length_ += snprintf(out_ + length_, kNumberRoom, "%d", first);
        else
            length_ += snprintf(out_ + length_, kRangeRoom, "%d-%d", first, last);
        separator_due_ = true;
    }

    int length() const { return length_; }

private:
    char *out_;
    int length_ = 0;
    bool separator_due_ = false;
};

}  // namespace

extern "C" {

int get_port_num_string_from_bit_map(uint64_t map, char *out) {
    PortText text(out);
    int run_start = 0;  // 0: no run open
    // The map moves one place per port, so that the test is of its lowest
    // bit: a shift by a varying count is a call into the compiler's runtime
    // on a 32-bit CPU.
    for (int bit = 0; bit < kPorts; ++bit, map >>= 1) {
        const int port = bit + 1;
        if (map & 1u) {
            if (run_start == 0) run_start = port;
        } else if (run_start != 0) {
            text.add_run(run_start, port - 1);
            run_start = 0;
        }
    }
    if (run_start != 0) text.add_run(run_start, kPorts);
    return text.length();
}

}  // extern "C"
