// Recording fakes of the card information service and of sync(2) for the
// script-runner and supervisor-copy tests. Every call is appended to
// fake_card::events by name ("get_slot_id", ..., "sync"); answers come
// from fake_card::info, and a call listed in info.fail fails with that
// errno, filling nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace fake_card {

struct Info {
    uint8_t slot = 7;
    uint16_t card_id = 513;
    std::string card_name = "lc-fake";
    std::string sup_ip = "127.0.0.1";
    std::string user = "lcftp";
    std::string password = "fake-password";
    uint8_t module_type = 1;
    std::map<std::string, int> fail;  // call name -> errno
};

extern Info info;
extern std::vector<std::string> events;
extern std::function<void()> on_sync;  // runs at each sync, when set

void reset();
int count(const std::string &event);

}  // namespace fake_card
