// Line-card image download: the installed image script runs directly, with
// no shell, so every value reaches it as its own argument.
#include <stdio.h>

#include "download/download_internal.h"
#include "exec/exec_internal.h"
#include "platform/cardinfo.h"

namespace {

constexpr char kImageScript[] = "/lc/ulon/bin/image_dnld_script";
constexpr size_t kTextBufferSize = 256;

}  // namespace

using namespace lcutil::download;

extern "C" {

int image_dnld(const char *server, const char *file, const char *user, const char *pass) {
    printf("image_dnld: server=\"%s\",file=\"%s\",user=\"%s\",pass=\"%s\"\n", server, file, user,
           kPasswordMask);
    syslog_msg_emit(&syslog_msg_IMG_DNLD_STARTED, "Please wait until completion...");

    char text[kTextBufferSize];
    int is_net_boot = 0;
    const int query = card_is_net_boot_mode(&is_net_boot);
    if (query != 0) {
        snprintf(text, sizeof text, "error = %d, Getting net boot mode failed", query);
        syslog_msg_emit(&syslog_msg_IMG_DNLD_FAILED, text);
        return query;
    }

    // The script only reads its arguments, so the constant texts go as they are.
    char *const argv[] = {const_cast<char *>(kImageScript),
                          const_cast<char *>(server),
                          const_cast<char *>(file),
                          const_cast<char *>(user),
                          const_cast<char *>(pass),
                          const_cast<char *>(is_net_boot ? "yes" : "no"),
                          nullptr};
    // The run flushes standard output first, so our lines come before the
    // script's.
    const int status = lcutil::run_argv_with_files(kImageScript, argv, nullptr, nullptr, nullptr, nullptr);

    return finish_download(status, "linecard image", true, text, sizeof text);
}

}  // extern "C"
