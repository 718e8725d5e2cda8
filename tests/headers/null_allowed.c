/* Null where the contract allows it: this must compile without a nonnull
 * warning, or the headers mark an argument that the library tests (and the
 * compiler could drop the library's test). */
#include <stdio.h>

#include "lcutil/lcutil.h"

void null_allowed(zel_msg *msg, FILE *in, FILE *out, FILE *err) {
    uint32_t status = 0;
    sw_ver_t ver;
    int start = 0, remaining = 0;
    int major = 0;
    unsigned char byte = 0;
    char ports[144];
    (void)msg;

    proc_mgr_zel_start_app(NULL, 0);
    proc_mgr_zel_stop_app(NULL, 0);
    proc_mgr_zel_start_ent(NULL, 0);
    proc_mgr_zel_stop_ent(NULL, 0);
    proc_mgr_zel_load_conf(NULL, 0);
    proc_mgr_zel_unload_conf(NULL, 0);
    zel_multi_sap_notify(1, 2, NULL, 0, 1, &status);

    execute_cmd_argv_debug(NULL, NULL, in, out, err, NULL);
    execute_cmd_argv_debug("/bin/true", NULL, NULL, NULL, NULL, NULL);
    execute_cmd_debug(NULL, in, out, err, NULL);
    execute_cmd_debug("/bin/true", NULL, NULL, NULL, NULL);
    execute_cmd_argv_with_io_debug(NULL, NULL, NULL, NULL, NULL, NULL);
    execute_cmd_with_io_debug(NULL, NULL, NULL, NULL, NULL);
    cat_file(NULL, NULL);
    display_hdr(NULL, NULL);
    lc_run_script(NULL, NULL);

    parse_sw_ver(NULL, &ver);
    get_hitless_rev(NULL, NULL, 0);
    dev_get_hitless_rev(NULL, NULL, 0);

    lc_enum_string_linear_search(NULL, 0, 0);
    lc_enum_string_binary_search(NULL, 0, 0);
    get_next_time_out_value(1, NULL, NULL);
    get_next_time_out_value(1, &start, &remaining);
    make_device_node("drv", &major, 0, 1);
    str2hex("ab", &byte, 1);
    get_port_num_string_from_bit_map(1, ports);
}
