// ports, hex, num, mknodes, errstr, next-timeout: the general utilities.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "lcutil/lcutil.h"

namespace cli {

namespace {

constexpr size_t kMaxHexDigits = 255;  // the library counts the digits in 8 bits
// Bounds LEN, and with it the buffer that run_hex allocates.
constexpr long long kMaxHexBytes = 4096;
// The type is given as a number in the mode handed to the library. Both values lie above the
// permission bits, whose highest value is 07777.
constexpr uint32_t kCharDevice = 020000;   // S_IFCHR
constexpr uint32_t kBlockDevice = 060000;  // S_IFBLK
constexpr const char *kDriverList = "/proc/devices";

int run_ports(Invocation &inv) {
    uint64_t map;
    if (!inv.parse({}) || !inv.operands(1, 1) || !inv.u64(inv.op(0), "MAP", &map)) return inv.exit_status();
    // The library is not told this size, so it has to hold the longest list. Ports 1-2, 4-5 and so
    // on to 61-62, then 64, make 22 runs: 80 digits, 21 dashes and 21 separators of two
    // characters, which is 143 characters and the terminator.
    char text[144];
    get_port_num_string_from_bit_map(map, text);
    printf("%s\n", text);
    return kOk;
}

int run_hex(Invocation &inv) {
    if (!inv.parse({}) || !inv.operands(1, 2)) return inv.exit_status();
    const char *text = inv.op(0);
    const size_t digits = strlen(text);
    // Refused before the call, since a count kept in 8 bits would wrap: 256 digits would count as
    // 0.
    if (digits > kMaxHexDigits) return inv.usage("TEXT: %zu digits, at most %zu", digits, kMaxHexDigits);
    // Rounds up, because an odd digit needs a byte of its own: 3 digits give (3 + 1) / 2 = 2
    // bytes, 4 digits also 2.
    long long len = static_cast<long long>(digits + 1) / 2;
    // An empty TEXT gives 0 above. One byte gives the library a real buffer, and the empty text is
    // then reported as its failure (exit 1) and not as a usage error.
    if (len == 0) len = 1;
    // A given LEN replaces the default and may be smaller than TEXT needs; str2hex then refuses
    // and the command fails.
    if (inv.op(1) && !inv.ranged(inv.op(1), "LEN", 1, kMaxHexBytes, &len)) return inv.exit_status();
    std::vector<unsigned char> bytes(static_cast<size_t>(len));
    if (str2hex(text, bytes.data(), static_cast<int>(len)) != 0) {
        return inv.fail("'%s' is not a text of hexadecimal digits that fits %lld byte%s (result=-1)", text, len,
                        len == 1 ? "" : "s");
    }
    // The space is put before each byte except the first, so the line has none at its end.
    for (size_t i = 0; i < bytes.size(); ++i) printf("%s%02x", i ? " " : "", bytes[i]);
    printf("\n");
    return kOk;
}

int run_num(Invocation &inv) {
    // max_digits starts at 0, the library's value for no limit, so leaving MAXDIGITS out and
    // typing 0 come to the same. base needs no start value, as it is read only after its range
    // check.
    long long base, max_digits = 0;
    if (!inv.parse({}) || !inv.operands(2, 3) || !inv.ranged(inv.op(1), "BASE", 2, 16, &base) ||
        (inv.op(2) && !inv.ranged(inv.op(2), "MAXDIGITS", 0, INT32_MAX, &max_digits))) {
        return inv.exit_status();
    }
    uint32_t value = 0;
    const int digits = ascii2num(inv.op(0), static_cast<int>(base), &value, static_cast<int>(max_digits));
    // A negative result is the refusal; otherwise it is the number of digits read. 1f in base 16
    // gives value 31 and 2 digits.
    if (digits < 0) return inv.fail("'%s' is not a base-%lld number (result=%d)", inv.op(0), base, digits);
    printf("value=%u digits=%d\n", value, digits);
    return kOk;
}

// PERMS: octal permission bits as chmod takes them, without a file type:
// the type comes from --char or --block, so no mode can make a regular file.
bool permission_bits(Invocation &inv, const char *text, uint32_t *out) {
    uint32_t v = 0;
    // An empty text has no digit to fail on in the loop, so it is refused here and not taken as 0.
    bool ok = *text != '\0';
    for (const char *p = text; *p && ok; ++p) {
        ok = *p >= '0' && *p <= '7';
        // Shifts in one octal digit: 755 goes 7, then 7 * 8 + 5 = 61, then 61 * 8 + 5 = 493, which
        // is 0755. For a character that is no digit the sum is meaningless, but ok is already
        // false and v is never handed out.
        v = v * 8 + static_cast<uint32_t>(*p - '0');
        // Tested after each digit, not at the end: v is at most 4095 before a step and so at most
        // 32767 after it, and a long text cannot wrap round to a small, valid value. Leading zeros
        // do no harm.
        if (v > 07777) ok = false;
    }
    if (!ok) {
        inv.usage("PERMS: not octal permission bits (0 to 7777): '%s'", text);
        return false;
    }
    *out = v;
    return true;
}

int run_mknodes(Invocation &inv) {
    long long count;
    uint32_t perms = 0;
    bool block = false, character = false;
    if (!inv.parse({{"block", nullptr, &block}, {"char", nullptr, &character}}) || !inv.operands(2, 3) ||
        !inv.ranged(inv.op(1), "COUNT", 0, 255, &count) ||
        (inv.op(2) && !permission_bits(inv, inv.op(2), &perms))) {
        return inv.exit_status();
    }
    if (block && character) return inv.usage("--block and --char exclude each other");
    // The library refuses these too (-1, EINVAL), which would read like an
    // unreadable driver list.
    const char *driver = inv.op(0);
    if (!*driver || strcmp(driver, ".") == 0 || strcmp(driver, "..") == 0 || strchr(driver, '/')) {
        return inv.usage("DRIVER: '%s' cannot name an entry of /dev", driver);
    }
    // Permissions cannot change the type chosen here, because permission_bits stops at 07777.
    // --block with 640 gives 060640; without an option the type is character.
    const uint32_t mode = (block ? kBlockDevice : kCharDevice) | perms;
    // The -1 marks a driver number not found. Together with result it separates four cases: result
    // 0 with a number is success, 0 without one is an unlisted driver, a failure without one is an
    // unreadable list, and a failure with one is a node that could not be made.
    int major = -1;
    const int result = make_device_node(driver, &major, mode, static_cast<uint32_t>(count));
    // Printed ahead of the decision, so the number is also shown when making the last node failed.
    if (major >= 0) printf("major=%d\n", major);
    if (result == 0 && major >= 0) return kOk;
    if (result == 0) return inv.fail("'%s' is not listed in /proc/devices (result=0)", driver);
    if (major < 0) {
        // The library logs the failed open to syslog only; the reason is
        // read here, from an open of this process's own.
        FILE *list = fopen(kDriverList, "r");
        // Saved at once, before other calls can change errno. If this open succeeds, err is 0 and
        // the message leaves out the reason, as the library's failure can no longer be explained
        // from here.
        const int err = list ? 0 : errno;
        if (list) fclose(list);
        return inv.fail("cannot read %s%s%s (result=%d)", kDriverList, err ? ": " : "", err ? strerror(err) : "",
                        result);
    }
    return inv.fail("the last node could not be made: making device nodes needs root and a writable /dev "
                    "(result=%d)", result);
}

int run_errstr(Invocation &inv) {
    long long value;
    if (!inv.parse({}) || !inv.operands(2, 2) || !inv.ranged(inv.op(1), "VALUE", INT32_MIN, UINT32_MAX, &value)) {
        return inv.exit_status();
    }
    const std::string kind = inv.op(0);
    // Folds both ways of writing a word into one: -1 and 4294967295 become 0xffffffff. The type
    // lookup takes it as signed again, the code lookup as unsigned.
    const uint32_t word = static_cast<uint32_t>(value);
    const char *text;
    if (kind == "type") text = get_err_type_str(static_cast<int32_t>(word));
    else if (kind == "code") text = deverrcode_to_str(word);
    else return inv.usage("the first argument is 'type' or 'code', not '%s'", kind.c_str());
    // The library's "NULL" is no text: nothing is printed for it, so that a
    // script reading the answer gets the empty text and the exit status 1.
    if (text == error_str_null) {
        return inv.fail("no text for %s 0x%08x (the library's answer is NULL)", kind.c_str(), word);
    }
    printf("%s\n", text);
    return kOk;
}

int run_next_timeout(Invocation &inv) {
    // Both are counts of seconds: a negative one is no period and no time.
    long long period, start = 0;
    if (!inv.parse({}) || !inv.operands(1, 2) || !inv.ranged(inv.op(0), "PERIOD", 0, INT32_MAX, &period) ||
        (inv.op(1) && !inv.ranged(inv.op(1), "START", 0, INT32_MAX, &start))) {
        return inv.exit_status();
    }
    // A copy of type int, because the library takes its address and may store a new period start
    // there. The value printed below is the one after the call.
    int start_word = static_cast<int>(start);
    int remaining = 0;
    const int expired = get_next_time_out_value(static_cast<int>(period), &start_word, &remaining);
    // Expiry shows only in this line; the exit status is 0 either way. The caller keeps the state
    // between steps by passing the printed start back.
    printf("expired=%d start=%d remaining=%d\n", expired, start_word, remaining);
    return kOk;
}

}  // namespace

// Every group here is null, so main finds these commands by name alone and hands over the
// arguments from the second word on. The null-named last row ends its search.
const Command util_commands[] = {
    {nullptr, "ports", "MAP", "write a 64-bit port map as port ranges",
     "Calls get_port_num_string_from_bit_map: bit n of MAP (decimal, or hexadecimal\n"
     "after 0x; at most 64 bits) stands for port n+1. Prints the ports as runs,\n"
     "e.g. 1-3, 5, 64; an empty line for an empty map.\n\n"
     "Exit status: 0; 2 for a usage error (a MAP that does not parse or needs more\n"
     "than 64 bits).\n",
     run_ports},
    {nullptr, "hex", "TEXT [LEN]", "turn hexadecimal digits into bytes",
     "Calls str2hex with TEXT (at most 255 digits) and an output of LEN bytes\n"
     "(default: just enough for TEXT). Prints the bytes from the least significant\n"
     "one, as the library stores them: 'hex 1234' prints 34 12.\n\n"
     "Exit status: 0; 1 when TEXT is empty, holds a non-hexadecimal character or\n"
     "needs more than LEN bytes; 2 for a usage error.\n",
     run_hex},
    {nullptr, "num", "TEXT BASE [MAXDIGITS]", "read a number written in BASE",
     "Calls ascii2num: reads TEXT in BASE (2 to 16; a 0x prefix is skipped in base\n"
     "16), at most MAXDIGITS digits (0 or none: no limit). Prints\n"
     "  value=31 digits=2\n"
     "The value wraps modulo 2^32, as the library computes it.\n\n"
     "Exit status: 0; 1 when a character is not a digit of BASE; 2 for a usage\n"
     "error.\n",
     run_num},
    {nullptr, "mknodes", "[--char|--block] DRIVER COUNT [PERMS]", "make the device nodes of a driver",
     "Calls make_device_node: finds DRIVER in /proc/devices and makes\n"
     "/dev/DRIVER (COUNT 0 or 1) or /dev/DRIVER0 ... /dev/DRIVER<COUNT-1> with its\n"
     "major number, replacing what was there. COUNT is 0 to 255.\n"
     "  --char    character devices (the default)\n"
     "  --block   block devices\n"
     "PERMS are extra octal permission bits (0 to 7777, default 0); read and write\n"
     "for everyone are always added. Prints major=N. Needs root.\n\n"
     "Exit status: 0; 1 when DRIVER is not listed, /proc/devices cannot be read or\n"
     "the last node could not be made; 2 for a usage error.\n",
     run_mknodes},
    {nullptr, "errstr", "type|code VALUE", "text of an error type or device error code",
     "Calls get_err_type_str (type) or deverrcode_to_str (code) with the 32-bit\n"
     "VALUE and prints the text. When the platform has none (the library answers\n"
     "NULL) nothing is printed on standard output.\n\n"
     "Exit status: 0 when a text was found, 1 when the library's answer is NULL,\n"
     "2 for a usage error.\n",
     run_errstr},
    {nullptr, "next-timeout", "PERIOD [START]", "one step of a repeating timeout",
     "Calls get_next_time_out_value with PERIOD seconds and the period start START\n"
     "(0 or none: not started yet; both 0 to 2147483647) and prints\n"
     "  expired=0 start=S remaining=N\n"
     "expired=1 when the period ran out and a new one starts now. Pass the start\n"
     "printed back as START on the next step.\n\n"
     "Exit status: 0; 2 for a usage error.\n",
     run_next_timeout},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace cli
