// Driver parameter persistence: every driver parameter whose current value
// differs from its default is written into the module options file
// /etc/modprobe.d/halvoria-rux.conf (under the system root) as one line
// "options halvoria-rux name=value ... \n", in the driver's enumeration
// order. The file is replaced atomically (temporary file, then rename), so a
// failed write leaves the previous file intact. Text values that would change
// the meaning of the loader's file (blanks, quotes, backslashes, control
// characters) are never written.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "abi/control/control.h"

#define QOR_MODPROBE_FILE "/etc/modprobe.d/halvoria-rux.conf"
#define QOR_MODPROBE_PREFIX "options halvoria-rux "

extern "C" {
// 0 on success, 1 on failure (nothing changed then).
int uwyc_write_modprobe_options(int fd);
// Whether a text value may stand in the options file as it is.
bool qor_modprobe_value_safe(const char *text);
}

// The options line for a set of parameter records (enumeration order).
std::string qor_modprobe_line(const norwyn_ioctl_config_param_t *params, uint32_t count);
// The name=value items of the options file's "options halvoria-rux" lines.
bool qor_read_modprobe_options(std::string *items);
