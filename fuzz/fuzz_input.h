// Reads a fuzzer's input as a sequence of small decisions: numbers, texts
// and byte runs. An exhausted input answers zeros and empty texts, so that
// every input, however short, is a complete run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

class FuzzInput {
public:
    FuzzInput(const uint8_t *data, size_t size) : data_(data), size_(size) {}

    bool empty() const { return pos_ >= size_; }

    uint8_t byte() { return empty() ? 0 : data_[pos_++]; }

    uint32_t word() {
        uint32_t w = 0;
        for (int i = 0; i < 4; ++i) w = (w << 8) | byte();
        return w;
    }

    // Up to max bytes, as they stand (NUL bytes included).
    std::string bytes(size_t max) {
        const size_t n = size_ - pos_ < max ? size_ - pos_ : max;
        std::string out(reinterpret_cast<const char *>(data_ + pos_), n);
        pos_ += n;
        return out;
    }

    // A text that ends at the next NUL byte (which is consumed) or at the end.
    std::string text() {
        std::string out;
        while (!empty()) {
            const char c = static_cast<char>(data_[pos_++]);
            if (c == '\0') break;
            out.push_back(c);
        }
        return out;
    }

    // Everything that is left.
    std::string rest() { return bytes(size_ - pos_); }

private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

// A check of the fuzzed code's results: a failure aborts, which the fuzzer
// reports as a crash together with the input that caused it.
#define FUZZ_CHECK(cond)                                                                   \
    do {                                                                                   \
        if (!(cond)) {                                                                     \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);     \
            abort();                                                                       \
        }                                                                                  \
    } while (0)
