/* The card and supervisor information service: closed, imported by the
 * library. Each call fills the caller's buffer; see each caller for which
 * results it reads. A failing call returns non-zero and leaves its cause in
 * errno (card_is_net_boot_mode: the result is the error code). */
#ifndef LCUTIL_PLATFORM_CARDINFO_H
#define LCUTIL_PLATFORM_CARDINFO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    CARD_NAME_SIZE = 64,
    SUP_IP_ADDR_SIZE = 16,
    SUP_ACCT_INFO_SIZE = 160,
    SUP_ACCT_PASSWORD_OFFSET = 80,
    CARD_MODULE_INFO_SIZE = 6,
};

int get_slot_id(uint8_t *slot);
int get_sw_card_id(uint16_t *card_id);
int get_sw_card_name(char name[CARD_NAME_SIZE]);
int get_sup_ip_addr(char addr[SUP_IP_ADDR_SIZE]);
int get_sup_acct_info(unsigned char acct[SUP_ACCT_INFO_SIZE]);
int get_card_module_info(unsigned char info[CARD_MODULE_INFO_SIZE]);
int card_is_net_boot_mode(int *is_net_boot);

#ifdef __cplusplus
}
#endif

#endif
