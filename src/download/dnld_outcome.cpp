// The end of a download, shared by the file and the image download: the
// failure report, the journal sync and the final event.
#include <stdio.h>

#include "download/download_internal.h"

namespace lcutil::download {

void report_failure(const char *reason, const char *what, char *text, size_t size) {
    snprintf(text, size, "ERROR: %s. Please re-download the %s.", reason, what);
    syslog_msg_emit(&syslog_msg_IMG_DNLD_FAILED, text);
    printf("image_dnld: Download failed: ERROR: %s.\n", reason);
}

int finish_download(int status, const char *what, bool verbose, char *text, size_t size) {
    if (status != 0) {
        if (verbose) report_failure(dnld_err_str(status), what, text, size);
        return dnld_result_code(status);  // a failed transfer is not synced
    }

    const int synced = sync_fs_journal(kBootflash);
    if (synced != 0) {
        if (verbose) {
            snprintf(text, size, "Error in file journal syncing-> rc: %d", synced);
            syslog_msg_emit(&syslog_msg_IMG_DNLD_FAILED, text);
            printf("image_dnld: Journal sync failed after download: rc: %d\n", synced);
        }
        return synced;
    }

    if (verbose) {
        syslog_msg_emit(&syslog_msg_IMG_DNLD_COMPLETE, "Download successful.");
        printf("image_dnld: Download successful.\n");
    }
    return 0;
}

}  // namespace lcutil::download
