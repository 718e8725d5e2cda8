/* Null where the contract forbids it, one case per CASE_ name: each must
 * draw the compiler's nonnull warning, so a caller hears of it at build
 * time. check-nonnull compiles the file once per case. */
#include <stdio.h>

#include "lcutil/lcutil.h"

void null_refused(zel_msg *msg, FILE *in, FILE *out, FILE *err) {
    uint32_t status = 0;
    sw_ver_t ver;
    int major = 0;
    unsigned char byte = 0;
    char text[144];
    (void)msg, (void)in, (void)out, (void)err, (void)status, (void)ver, (void)major, (void)byte, (void)text;
#ifdef CASE_process_message
    proc_mgr_process_message(1, NULL);
#endif
#ifdef CASE_notify_status
    zel_multi_sap_notify(1, 2, NULL, 0, 1, NULL);
#endif
#ifdef CASE_copy_remote
    lc_copy_from_sup_to_lc(NULL, "/tmp");
#endif
#ifdef CASE_copy_dir
    lc_copy_from_sup_to_lc("image.bin", NULL);
#endif
#ifdef CASE_ftp_server
    ftp_file(NULL, "f", "l", "u", "p", 0, 0);
#endif
#ifdef CASE_ftp_pass
    ftp_file("s", "f", "l", "u", NULL, 0, 0);
#endif
#ifdef CASE_ftp_timeout_local
    ftp_file_with_timeout("s", "f", NULL, "u", "p", 0, 0);
#endif
#ifdef CASE_image_user
    image_dnld("s", "f", NULL, "p");
#endif
#ifdef CASE_image_pass
    image_dnld("s", "f", "u", NULL);
#endif
#ifdef CASE_parse_ver
    parse_sw_ver("4.0(1)", NULL);
#endif
#ifdef CASE_compare_a
    compare_sw_ver(NULL, &ver);
#endif
#ifdef CASE_compare_b
    compare_sw_ver(&ver, NULL);
#endif
#ifdef CASE_node_name
    make_device_node(NULL, &major, 0, 1);
#endif
#ifdef CASE_node_major
    make_device_node("drv", NULL, 0, 1);
#endif
#ifdef CASE_num_text
    ascii2num(NULL, 10, &status, 0);
#endif
#ifdef CASE_num_out
    ascii2num("12", 10, NULL, 0);
#endif
#ifdef CASE_hex_text
    str2hex(NULL, &byte, 1);
#endif
#ifdef CASE_hex_out
    str2hex("ab", NULL, 1);
#endif
#ifdef CASE_ports_out
    get_port_num_string_from_bit_map(1, NULL);
#endif
}
