// What the download functions share inside the library: event emission,
// failure texts and results, and the journal sync.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "lcutil/download.h"
#include "platform/zel.h"

namespace lcutil::download {

// Where every download event goes: node 0xfe000001, SAP 52.
extern const zel_addr syslog_lc_dest;

// Room of the upper-case buffer, terminator included.
inline constexpr unsigned kUpperBufferSize = 100;

// The upper-case buffer holding s upper-cased; a name longer than 99
// characters keeps its first 99.
char *str_to_upper(const char *s);

// Hands one event with its text to the syslog relay; never fails.
void syslog_msg_emit(const syslog_msg_t *msg, const char *text);

// The failure text and the result for a script status other than 0 (the
// text of status 0 is null).
const char *dnld_err_str(int status);
int dnld_result_code(int status);

// Flushes all file systems and asks the boot-control device to sync the
// journal of the file system holding path; the download functions' result
// for it: 0, or 0x807B0000 | (errno & 0xFFF) with errno set to that of the
// failing step. ENODEV counts as synced.
int sync_fs_journal(const char *path);

// The flash file system synced after every successful download.
inline constexpr char kBootflash[] = "/mnt/bootflash";

// What every line and event shows in place of a password.
inline constexpr char kPasswordMask[] = "********";

// Emits FAILED with "ERROR: <reason>. Please re-download the <what>." (formed
// in text, of size bytes) and prints the console line of a failed download.
void report_failure(const char *reason, const char *what, char *text, size_t size);

// The end of every download once its script has ended with status: a
// failing status is reported and turned into the result; after a success
// the flash journal is synced and the outcome reported. Reports only when
// verbose. The result of the download function.
int finish_download(int status, const char *what, bool verbose, char *text, size_t size);

}  // namespace lcutil::download
