/* The flat API header compiled as C: every accessor family and object call
 * must be usable from a C program. */
#include "lib/rux/handles/rux_api.h"

int rux_c_header_check(void);

int rux_c_header_check(void) {
  qor_error_t err;
  rux_handle_t none = 0;
  uint8_t beacon = rux_hvl_get_beacon_state(none, &err);
  bool has = rux_object_has_serial_number(none, &err);
  const char *name = rux_storage_get_device_name(none, &err);
  qor_error_code_t set = rux_hvl_set_selected_leb(none, 3, &err);
  float volts = rux_adapter_base_get_bus_volts(none, &err);
  return (int)beacon + (int)has + (name[0] != '\0') + (set == 1 ? 0 : 100) + (volts == 0.0f ? 0 : 1000) +
         (int)err.code;
}
