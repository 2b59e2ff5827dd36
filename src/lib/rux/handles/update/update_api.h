// The flat API of the firmware update object (kind 18, "hvl_update").
//
// rux_hvl_update_create makes an update object for a device object and an
// archive (may be null: only an option-ROM erase can then be planned) and
// plans it at once; creation fails (out null) with 1 for a null or
// non-device object, 88 for a card without firmware-update support, 50 for
// a missing archive, 51 for an invalid one, 14 when the microcontroller
// lock cannot be made. A planning error does not fail the creation: it is
// rux_hvl_update_get_plan_error's answer and the started operation's
// result. The object is started, watched and collected with the library's
// operation calls and destroyed with rux_destroy.
//
// Accessors (update_attributes.def, one line per attribute): typed getters
// rux_hvl_update_get_<name> and availability tests rux_hvl_update_has_<name>
// of the plan's versions and the steps' results; setters
// rux_hvl_update_set_<name> of the request, which plan again where the
// request changes the plan. Every call clears the error record; an object
// that is null answers 1, one of another kind 20; an internal attribute
// from a caller that is not internal answers 17; optrom_arch set as a u64
// and program_version answer 5; virtual_controller_convert above 1 answers
// 15, 1 asks for the change to a single virtual controller (planned, and
// run before the programming steps);
// attached_update_enabled on a card that cannot be updated attached answers
// 19. program_optrom 0 leaves the option ROM out when it was the card's own
// choice and is ignored after a 1; bypass_check 7 (every check bypassed)
// also allows raw flash ranges over the reserved windows; setting
// optrom_nor_address plans again.
#pragma once

#include <cstdint>

#include "lib/qor/qor_error.h"
#include "lib/rux/handles/rux_attr.h"

extern "C" {

qor_error_code_t rux_hvl_update_create(rux_handle_t device, const char *archive, rux_handle_t *out, qor_error_t *err);
qor_error_code_t rux_hvl_update_get_plan_error(rux_handle_t update, qor_error_t *err);
qor_error_code_t rux_hvl_update_check_kind(rux_handle_t update, qor_error_t *err);
qor_error_code_t rux_hvl_update_check_attr(rux_handle_t update, uint32_t attr, qor_error_t *err);

#define UPDATE_DECLARE_GET(name, type)                                   \
  type rux_hvl_update_get_##name(rux_handle_t update, qor_error_t *err); \
  bool rux_hvl_update_has_##name(rux_handle_t update, qor_error_t *err);
#define UPDATE_DECLARE_SET(name, type) \
  qor_error_code_t rux_hvl_update_set_##name(rux_handle_t update, type value, qor_error_t *err);
#define UPDATE_ACCESS_GET(name, type) UPDATE_DECLARE_GET(name, type)
#define UPDATE_ACCESS_SET(name, type) UPDATE_DECLARE_SET(name, type)
#define UPDATE_ACCESS_GETSET(name, type) UPDATE_DECLARE_GET(name, type) UPDATE_DECLARE_SET(name, type)
#define UPDATE_ATTR(symbol, name, type, access) UPDATE_ACCESS_##access(name, type)
#include "lib/rux/handles/update/update_attributes.def"
#undef UPDATE_ATTR
#undef UPDATE_ACCESS_GET
#undef UPDATE_ACCESS_SET
#undef UPDATE_ACCESS_GETSET
#undef UPDATE_DECLARE_GET
#undef UPDATE_DECLARE_SET
}
