// Copying files from the supervisor with the FTP client, account and
// address taken from the card information.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "common/fixed_text.h"
#include "common/sync_storage.h"
#include "exec/exec_internal.h"
#include "exec/final_component.h"
#include "platform/cardinfo.h"

namespace {

using lcutil::final_component;

constexpr char kFtpClient[] = "/bin/ncftpget";
constexpr char kDiscard[] = "/dev/null";
constexpr size_t kLocalPathSize = 255;
constexpr int kSyncsAroundTransfer = 4;

// Cards of these module types keep their older copy during the transfer.
bool keeps_older_copy(unsigned char module_type) { return module_type == 4 || module_type == 5; }

// The supervisor account record, wiped when the call ends.
struct AccountRecord {
    unsigned char bytes[SUP_ACCT_INFO_SIZE] = {};
    ~AccountRecord() { explicit_bzero(bytes, sizeof bytes); }
    char *user() { return reinterpret_cast<char *>(bytes); }
    char *password() { return reinterpret_cast<char *>(bytes + SUP_ACCT_PASSWORD_OFFSET); }
};

// Removes local_dir/<final component of remote>. false, with nothing
// removed, when that path does not fit its buffer: a cut path names
// another file.
bool remove_older_copy(const char *remote, const char *local_dir) {
    char path[kLocalPathSize];
    if (!lcutil::FixedText(path).add("%s/%s", local_dir, final_component(remote))) {
        printf("lc_copy_from_sup_to_lc() Local path longer than %zu characters, nothing copied: %s/%s\n",
               kLocalPathSize - 1, local_dir, final_component(remote));
        return false;
    }
    unlink(path);  // there may be no older copy
    return true;
}

}  // namespace

extern "C" int lc_copy_from_sup_to_lc(const char *remote, const char *local_dir) {
    char address[SUP_IP_ADDR_SIZE] = {};
    AccountRecord account;
    unsigned char module[CARD_MODULE_INFO_SIZE] = {};
    if (get_sup_ip_addr(address) != 0) {
        printf("lc_copy_from_sup_to_lc() Failed to get sup ip address: %d\n", errno);
        return -1;
    }
    if (get_sup_acct_info(account.bytes) != 0) {
        printf("lc_copy_from_sup_to_lc() Failed to get sup acct info: %d\n", errno);
        return -1;
    }
    if (get_card_module_info(module) != 0) {
        printf("lc_copy_from_sup_to_lc() Failed to get module info: %d\n", errno);
        return -1;
    }
    address[SUP_IP_ADDR_SIZE - 1] = '\0';
    account.bytes[SUP_ACCT_PASSWORD_OFFSET - 1] = '\0';
    account.bytes[SUP_ACCT_INFO_SIZE - 1] = '\0';

    if (!keeps_older_copy(module[0]) && !remove_older_copy(remote, local_dir)) return -1;
    lcutil::sync_storage(kSyncsAroundTransfer);

    // The password goes only into the client's argument list: no trace
    // callback is passed, and the client's output is discarded.
    char *argv[] = {
        const_cast<char *>(kFtpClient), const_cast<char *>("-u"), account.user(),
        const_cast<char *>("-p"), account.password(), address,
        const_cast<char *>(local_dir), const_cast<char *>(remote), nullptr,
    };
    int result = lcutil::run_argv_with_files(kFtpClient, argv, nullptr, kDiscard, kDiscard, nullptr);
    if (result != 0) {
        printf("%s(): Failed to copy file(s) '%s' from SUP to '%s/' on LC. errno = '%d'\n",
               "lc_copy_from_sup_to_lc", remote, local_dir, errno);
        return -1;
    }
    lcutil::sync_storage(kSyncsAroundTransfer);
    return 0;
}
