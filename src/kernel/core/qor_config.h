// Configuration table: the driver's settings by upper-case NAME.
//
// The table rows of kqor_config.def (54 entries) in their fixed order,
// each with its key (the module parameter's name, or a lower-case key for
// settings without one), type, default, limits, description and the variable
// that holds the live value. The control protocol lists the NAMEs, reads one
// entry (get record) and changes one (set record); a change writes the same
// variable the module parameter sets, so readers see it at their next read. The
// table is built at hardware-layer start and freed at its stop; get and set
// take no lock.
//
// Errors: -25 unknown NAME or no table, -13 refused (internal entry, no
// variable, out of range, too long, malformed list), -12 no enumeration
// buffer, -1 no memory for the table. Names and values are read only
// within their record fields: a NAME that fills its whole field without a
// NUL names nothing (-25), a text value without a NUL is refused (-13).
#pragma once

#include <cstdint>

#include "abi/control/control.h"
#include "kernel/port/shim/kqor_config.h"

// One entry for every table row of the settings list.
enum {
#define KQOR_SETTING(key, NAME, type, def, min, max, where, flags, desc) \
  KQOR_IF_ENTRY_##where(qor_config_index_##key, )
#include "kernel/port/shim/kqor_config.def"
#undef KQOR_SETTING
  QOR_CONFIG_ENTRY_COUNT
};
#define QOR_CONFIG_ENUM_BYTES_PER_NAME 81

struct qor_config_entry {
  const char *NAME;
  const char *key;
  norwyn_ioctl_config_value_t default_value;
  uint32_t internal;
  uint32_t flags;  // 1 in every entry
  uint32_t type;   // NORWYN_CONFIG_TYPE_*
  void *variable;  // int *, char[4224] or a list; NULL: none
  int32_t min;
  int32_t max;
  const char *description;
  uint64_t tag;
};

extern qor_config_entry *config_table;
extern uint32_t config_table_count;

int qor_config_table_init(void);
void qor_config_table_free(void);

// Entry by NAME (exact, case-sensitive, read at most `field` bytes), or NULL.
qor_config_entry *qor_config_find(const char *name, uint32_t field);
// Entry by module parameter key, or NULL (the module glue's range check).
const qor_config_entry *qor_config_find_key(const char *key);

int qorcfg_enum_get_size(norwyn_ioctl_config_size_t *out);
int qorcfg_enumerate(uint32_t *used, char *buffer);
int qorcfg_get(norwyn_ioctl_config_param_t *record);
int qorcfg_set(const norwyn_ioctl_config_set_t *record);
