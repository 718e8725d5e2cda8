#include "fake_cardinfo.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/cardinfo.h"

namespace fake_card {

Info info;
std::vector<std::string> events;
std::function<void()> on_sync;

void reset() {
    // A fresh Info brings back the default answers and an empty fail map, so a failure set up by
    // one test does not reach the next.
    info = Info{};
    events.clear();
    on_sync = nullptr;
}

int count(const std::string &event) { return static_cast<int>(std::count(events.begin(), events.end(), event)); }

namespace {

// Records the call; false (errno set) when it is to fail.
bool answer(const char *call) {
    // Logged before the failure lookup, so count() includes failed calls.
    events.emplace_back(call);
    auto failure = info.fail.find(call);
    if (failure == info.fail.end()) return true;
    errno = failure->second;
    return false;
}

// A text as long as its field or longer fills the field whole, without a
// terminator, as the card's services may leave it.
void copy_text(char *buffer, size_t size, const std::string &text) {
    memset(buffer, 0, size);
    memcpy(buffer, text.data(), std::min(text.size(), size));
}

}  // namespace

}  // namespace fake_card

using fake_card::answer;
using fake_card::info;

extern "C" int get_slot_id(uint8_t *slot) {
    if (!answer("get_slot_id")) return -1;
    *slot = info.slot;
    return 0;
}

extern "C" int get_sw_card_id(uint16_t *card_id) {
    if (!answer("get_sw_card_id")) return -1;
    *card_id = info.card_id;
    return 0;
}

extern "C" int get_sw_card_name(char name[CARD_NAME_SIZE]) {
    if (!answer("get_sw_card_name")) return -1;
    fake_card::copy_text(name, CARD_NAME_SIZE, info.card_name);
    return 0;
}

extern "C" int get_sup_ip_addr(char addr[SUP_IP_ADDR_SIZE]) {
    if (!answer("get_sup_ip_addr")) return -1;
    fake_card::copy_text(addr, SUP_IP_ADDR_SIZE, info.sup_ip);
    return 0;
}

extern "C" int get_sup_acct_info(unsigned char acct[SUP_ACCT_INFO_SIZE]) {
    if (!answer("get_sup_acct_info")) return -1;
    char *text = reinterpret_cast<char *>(acct);
    fake_card::copy_text(text, SUP_ACCT_PASSWORD_OFFSET, info.user);
    // The password has its own terminated field behind the user name, so a long name is cut at the
    // offset and cannot run into it.
    fake_card::copy_text(text + SUP_ACCT_PASSWORD_OFFSET, SUP_ACCT_INFO_SIZE - SUP_ACCT_PASSWORD_OFFSET,
                         info.password);
    return 0;
}

extern "C" int get_card_module_info(unsigned char module[CARD_MODULE_INFO_SIZE]) {
    if (!answer("get_card_module_info")) return -1;
    memset(module, 0, CARD_MODULE_INFO_SIZE);
    module[0] = info.module_type;
    return 0;
}

// Stands behind the library's sync calls (the test program exports it).
extern "C" void sync(void) noexcept {
    // Recorded before the hook runs, so a hook that counts syncs sees the current one included.
    fake_card::events.emplace_back("sync");
    if (fake_card::on_sync) fake_card::on_sync();
}
