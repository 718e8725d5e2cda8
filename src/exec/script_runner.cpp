// Running a boot script through the card's script interpreter, its output
// logged in a file that starts with a header naming the script and card.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fixed_text.h"
#include "common/owner.h"
#include "common/sync_storage.h"
#include "exec/cancel_hold.h"
#include "exec/exec_internal.h"
#include "exec/final_component.h"
#include "platform/cardinfo.h"

namespace {

using lcutil::final_component;

constexpr char kSeparator[] = "****************************************************\n";
constexpr char kInfoFile[] = "/.info";
constexpr char kBurnFile[] = "/.burn";
constexpr char kPreResetLog[] = "/mnt/cf/perm/scriptlog";
constexpr char kPreResetLogDir[] = "/mnt/cf/perm";
constexpr mode_t kPreResetLogDirMode = 0755;
constexpr char kNamedScriptLogDir[] = "/tmp";
constexpr int kSyncsAfterScript = 3;

// Script path, log path and command line each have 127 characters of room.
constexpr size_t kPathSize = 128;
using PathBuffer = char[kPathSize];

// Formats into buffer; a text that does not fit is reported and refused.
__attribute__((format(printf, 3, 4))) bool format_whole(PathBuffer &buffer, const char *what,
                                                        const char *format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const bool fits = lcutil::FixedText(buffer).vadd(format, args);
    va_end(args);
    if (!fits) {
        printf("lc_run_script() %s longer than %zu characters, nothing run: ", what, kPathSize - 1);
        vprintf(format, again);
        printf("\n");
    }
    va_end(again);
    return fits;
}

void write_header(FILE *out, const char *script) {
    uint16_t card_id = 0;
    char card_name[CARD_NAME_SIZE] = {};
    uint8_t slot = 0;
    // A failed call leaves the safe content: an empty name, a zero number.
    get_sw_card_id(&card_id);
    get_sw_card_name(card_name);
    card_name[CARD_NAME_SIZE - 1] = '\0';
    get_slot_id(&slot);

    fputs(kSeparator, out);
    fprintf(out, "Output of Script file %s\n", script != nullptr ? script : "(null)");
    fputs(kSeparator, out);
    fprintf(out, "Card Name --> %s\n", card_name);
    fprintf(out, "Card Id   --> %d\n", card_id);
    fprintf(out, "Slot Num  --> %d\n", slot);
    fputs("Image Information \n", out);
    lcutil::copy_file_to(kInfoFile, out);
    lcutil::copy_file_to(kBurnFile, out);
    time_t now = time(nullptr);
    char when[32];
    fprintf(out, "%s\n", ctime_r(&now, when) != nullptr ? when : "\n");
    fputs(kSeparator, out);
}

}  // namespace

int lcutil::write_script_header(const char *script, const char *out_path) {
    const CancelHold hold;
    if (out_path == nullptr) {
        write_header(stdout, script);
        return 0;
    }
    OwnedStream out(fopen(out_path, "we"));
    if (!out) {
        printf("Unable to open output file %s %d\n", out_path, errno);
        return -1;
    }
    write_header(out.get(), script);
    // A header that could not be written or flushed whole is not written.
    const bool written = ferror(out.get()) == 0;
    const bool closed = out.close() == 0;
    return written && closed ? 0 : -1;
}

extern "C" int display_hdr(const char *script, const char *out_path) {
    return lcutil::write_script_header(script, out_path);
}

extern "C" int lc_run_script(const char *script, const char *log_file) {
    PathBuffer script_path, log_path, command;
    const bool pre_reset = script == nullptr;
    if (pre_reset) {
        char card_name[CARD_NAME_SIZE] = {};
        get_sw_card_name(card_name);
        card_name[CARD_NAME_SIZE - 1] = '\0';
        if (!format_whole(script_path, "Script path", "/lc/ulon/bin/%s_%s", "pre_reset", card_name))
            return -1;
        if (!format_whole(log_path, "Log path", "%s", kPreResetLog)) return -1;
    } else {
        if (!format_whole(script_path, "Script path", "%s", script)) return -1;
        bool log_fits = log_file != nullptr
                            ? format_whole(log_path, "Log path", "%s", log_file)
                            : format_whole(log_path, "Log path", "%s/%s.log", kNamedScriptLogDir,
                                           final_component(script));
        if (!log_fits) return -1;
    }
    if (!format_whole(command, "Command line", "/bin/dornboot -f %s", script_path)) return -1;

    // Made in one step, so that no other process can change it between a
    // look and the creation; one that stands there already is fine.
    if (pre_reset) mkdir(kPreResetLogDir, kPreResetLogDirMode);

    // The header empties the log; the script's output and error then
    // append to it through one stream.
    lcutil::write_script_header(script_path, log_path);
    lcutil::run_line_with_files(command, nullptr, log_path, log_path, nullptr);
    lcutil::sync_storage(kSyncsAfterScript);
    return 0;
}
