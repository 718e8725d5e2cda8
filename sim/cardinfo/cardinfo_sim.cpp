// Stand-in card and supervisor information service: answers from a small
// key = value file, and fails on demand with a chosen errno.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/cardinfo.h"

namespace {

// Blanks inside the text stay, so " a b\r\n" gives "a b". A carriage return counts as blank, which
// lets a file with CRLF line ends work.
std::string trim(const std::string &s) {
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    const size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// A variable that is set but empty counts as unset.
const char *config_path() {
    const char *p = getenv("CARD_SIM_CONFIG");
    return p && *p ? p : "/etc/card-sim.conf";
}

// The value of key in the configuration; false when it is not there.
bool lookup(const std::string &key, std::string *value) {
    // Nothing is cached: the file is opened anew for each lookup, so an edit takes effect at the
    // next call. A file that cannot be opened reads like one that lacks the key.
    FILE *f = fopen(config_path(), "r");
    if (!f) return false;
    char line[512];
    bool found = false;
    while (fgets(line, sizeof line, f)) {
        std::string text = line;
        const size_t hash = text.find('#');
        // A '#' starts a comment wherever it stands, so no value can contain one.
        if (hash != std::string::npos) text.erase(hash);
        const size_t eq = text.find('=');
        // The first '=' splits the line, so a value may itself contain '='.
        if (eq == std::string::npos || trim(text.substr(0, eq)) != key) continue;
        *value = trim(text.substr(eq + 1));
        found = true;  // the last line with the key wins
    }
    fclose(f);
    return found;
}

// A name outside the table falls through to strtol with base 0: "5" and "0x5" both give 5, while
// an unknown word gives 0, which the callers take as no failure.
int errno_from_text(const std::string &text) {
    static const struct { const char *name; int code; } names[] = {
        {"EPERM", EPERM}, {"ENOENT", ENOENT}, {"EIO", EIO}, {"ENXIO", ENXIO}, {"EACCES", EACCES},
        {"EBUSY", EBUSY}, {"ENODEV", ENODEV}, {"EINVAL", EINVAL}, {"ENOSPC", ENOSPC},
        {"ETIMEDOUT", ETIMEDOUT}, {"EHOSTUNREACH", EHOSTUNREACH}, {"ECONNREFUSED", ECONNREFUSED},
        {"EAGAIN", EAGAIN}, {"ENOMSG", ENOMSG}, {"ETIME", ETIME},
    };
    for (const auto &n : names)
        if (text == n.name) return n.code;
    return static_cast<int>(strtol(text.c_str(), nullptr, 0));
}

// The errno a call is told to fail with, 0 when it is to succeed.
int injected_failure(const char *call) {
    // The environment list is searched before the file, and its first matching item decides, even
    // with code 0: "get_slot_id=0" lets that call succeed although the file has a fail.get_slot_id
    // line.
    if (const char *env = getenv("CARD_SIM_FAIL")) {
        std::string list = env;
        size_t start = 0;
        while (start <= list.size()) {
            size_t end = list.find(',', start);
            // Without this, the npos of the last item plus 1 would wrap start to 0 and the loop
            // would never end. In "get_slot_id=EIO,get_sw_card_id=5" (32 characters) the items
            // start at 0 and 16, then start becomes 33 and the loop stops.
            if (end == std::string::npos) end = list.size();
            const std::string item = list.substr(start, end - start);
            const size_t eq = item.find('=');
            if (eq != std::string::npos && trim(item.substr(0, eq)) == call)
                return errno_from_text(trim(item.substr(eq + 1)));
            start = end + 1;
        }
    }
    std::string value;
    if (lookup(std::string("fail.") + call, &value)) return errno_from_text(value);
    return 0;
}

// Sets errno only when the call is to fail. The service functions ask this first, so a failing
// call leaves the caller's output untouched.
bool fails(const char *call) {
    const int code = injected_failure(call);
    if (code == 0) return false;
    errno = code;
    return true;
}

// Base 0 reads "0x1f" as 31 and "010" as 8. The fallback serves a missing key only; a value that
// is no number gives 0.
unsigned long number(const char *key, unsigned long fallback) {
    std::string value;
    return lookup(key, &value) ? strtoul(value.c_str(), nullptr, 0) : fallback;
}

// Copies the key's text into buf of size n, always terminated.
void text(const char *key, char *buf, size_t n) {
    std::string value;
    // A missing key leaves buf as the caller had it. A longer text is cut to n - 1 characters.
    if (!lookup(key, &value)) return;
    snprintf(buf, n, "%s", value.c_str());
}

}  // namespace

extern "C" {

// With no slot_id key the caller's own value is read back as the fallback, so *slot must be set
// before the call. The cast keeps the low 8 bits: 300 becomes 44.
int get_slot_id(uint8_t *slot) {
    if (fails("get_slot_id")) return -1;
    *slot = static_cast<uint8_t>(number("slot_id", *slot));
    return 0;
}

int get_sw_card_id(uint16_t *card_id) {
    if (fails("get_sw_card_id")) return -1;
    *card_id = static_cast<uint16_t>(number("sw_card_id", *card_id));
    return 0;
}

int get_sw_card_name(char name[CARD_NAME_SIZE]) {
    if (fails("get_sw_card_name")) return -1;
    text("sw_card_name", name, CARD_NAME_SIZE);
    return 0;
}

int get_sup_ip_addr(char addr[SUP_IP_ADDR_SIZE]) {
    if (fails("get_sup_ip_addr")) return -1;
    text("sup_ip_addr", addr, SUP_IP_ADDR_SIZE);
    return 0;
}

int get_sup_acct_info(unsigned char acct[SUP_ACCT_INFO_SIZE]) {
    if (fails("get_sup_acct_info")) return -1;
    // Clearing first makes a missing user or password read as an empty text and leaves zero bytes
    // behind a short one.
    memset(acct, 0, SUP_ACCT_INFO_SIZE);
    text("sup_user", reinterpret_cast<char *>(acct), SUP_ACCT_PASSWORD_OFFSET);
    text("sup_password", reinterpret_cast<char *>(acct) + SUP_ACCT_PASSWORD_OFFSET,
         SUP_ACCT_INFO_SIZE - SUP_ACCT_PASSWORD_OFFSET);
    return 0;
}

int get_card_module_info(unsigned char info[CARD_MODULE_INFO_SIZE]) {
    if (fails("get_card_module_info")) return -1;
    memset(info, 0, CARD_MODULE_INFO_SIZE);
    info[0] = static_cast<unsigned char>(number("module_type", 0));
    return 0;
}

// Unlike its neighbours this returns the errno value itself, not -1, so it asks injected_failure
// directly instead of going through fails.
int card_is_net_boot_mode(int *is_net_boot) {
    const int code = injected_failure("card_is_net_boot_mode");
    if (code != 0) {
        errno = code;
        return code;
    }
    *is_net_boot = static_cast<int>(number("net_boot", 0));
    return 0;
}

}  // extern "C"
