// A consumer on the desk's messaging service, served on a thread of its
// own: a handle listed for the given opcodes that answers each request
// with the status its answer function gives for the opcode, or not at all
// where that function says no answer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "zel_sim.h"

namespace lcutil_test {

class DeskConsumer {
public:
    // answer(opcode, &status): false leaves the request unanswered.
    using Answer = std::function<bool(uint32_t opcode, uint32_t *status)>;

    static bool answer_zero(uint32_t, uint32_t *status) {
        *status = 0;
        return true;
    }

    DeskConsumer(const char *name, const std::vector<uint32_t> &opcodes, Answer answer = answer_zero)
        : answer_(std::move(answer)) {
        handle_ = zel_bind(2, -1, nullptr, name);
        for (uint32_t opcode : opcodes) zel_sim_register_consumer(handle_, opcode);
        thread_ = std::thread([this] { serve(); });
    }
    ~DeskConsumer() {
        stop_ = true;
        thread_.join();
        zel_unbind(handle_, 0);
    }
    DeskConsumer(const DeskConsumer &) = delete;
    DeskConsumer &operator=(const DeskConsumer &) = delete;
    bool ready() const { return handle_ >= 0; }

private:
    void serve() {
        while (!stop_) {
            zel_msg msg;
            if (zel_sim_recv_for(handle_, &msg, 0, 20) != 0) continue;
            uint32_t status = 0;
            if (answer_(zel_opc_get(&msg), &status)) zel_sim_reply(handle_, &msg, &status, sizeof status);
            zel_drop(handle_, &msg);
        }
    }

    Answer answer_;
    int32_t handle_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace lcutil_test
