// Module parameter variables, their defaults, the list the module glue
// registers and the load-time check, all generated from kqor_config.def.
#include "kernel/port/shim/kqor_config.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Expands one settings list several times, redefining KQOR_SETTING before each inclusion, so the
// variables, the address table, the reset routine and the parameter rows all follow the same
// order. The type column selects a helper macro by token pasting, and the where column decides
// whether a setting becomes a module parameter. The load-time check works from the generated rows
// alone and stores nothing.
#define KQOR_DEFINE_INT(key, def) int key = def;
// Expands to nothing because the variable has its definition elsewhere; its address, reset and
// parameter row are still generated here.
#define KQOR_DEFINE_INT_EXTERNAL(key, def)
#define KQOR_DEFINE_TEXT(key, def) char key[KQOR_PARAM_TEXT_SIZE];
#define KQOR_SETTING(key, NAME, type, def, min, max, where, flags, desc) \
  KQOR_DEFINE_##type(key, def)
#include "kernel/port/shim/kqor_config.def"
#undef KQOR_SETTING

#define KQOR_ADDRESS_INT(key) &key
#define KQOR_ADDRESS_INT_EXTERNAL(key) &key
#define KQOR_ADDRESS_TEXT(key) key
void *const kqor_setting_variables[KQOR_SETTING_COUNT] = {
#define KQOR_SETTING(key, NAME, type, def, min, max, where, flags, desc) KQOR_ADDRESS_##type(key),
#include "kernel/port/shim/kqor_config.def"
#undef KQOR_SETTING
};

void kqor_params_reset_defaults(void) {
#define KQOR_RESET_INT(key, def) key = def;
#define KQOR_RESET_INT_EXTERNAL(key, def) key = def;
// Clears the whole array and ignores def, matching the zeroed state a text has at start, as
// KQOR_DEFINE_TEXT ignores def too.
#define KQOR_RESET_TEXT(key, def) memset(key, 0, sizeof key);
#define KQOR_SETTING(key, NAME, type, def, min, max, where, flags, desc) KQOR_RESET_##type(key, def)
#include "kernel/port/shim/kqor_config.def"
#undef KQOR_SETTING
}

#define KQOR_PARAM_ROW_INT(key, limited, min, max, flags, desc) \
  {#key, KQOR_PARAM_INT, &key, sizeof(int), desc, limited, min, max, flags},
#define KQOR_PARAM_ROW_INT_EXTERNAL KQOR_PARAM_ROW_INT
#define KQOR_PARAM_ROW_TEXT(key, limited, min, max, flags, desc) \
  {#key, KQOR_PARAM_STRING, key, KQOR_PARAM_TEXT_SIZE, desc, false, min, max, flags},
// Integer parameters that are also table entries carry the entry's limits.
#define KQOR_PARAM_LIMITED_BOTH true
// A PARAM row still records min and max, but the check skips them. ENTRY needs no such macro,
// since KQOR_IF_PARAM_ENTRY discards the row.
#define KQOR_PARAM_LIMITED_PARAM false

const kqor_module_param kqor_module_params[KQOR_MODULE_PARAM_COUNT] = {
#define KQOR_SETTING(key, NAME, type, def, min, max, where, flags, desc) \
  KQOR_IF_PARAM_##where(                                                 \
      KQOR_PARAM_ROW_##type(key, KQOR_PARAM_LIMITED_##where, min, max, flags, desc))
#include "kernel/port/shim/kqor_config.def"
#undef KQOR_SETTING
};

int kqor_config_check_param(const char *name, const char *value, char *errbuf, size_t errlen) {
  if (value == nullptr) return 0;
  const kqor_module_param *p = nullptr;
  for (const kqor_module_param &q : kqor_module_params) {
    if (strcmp(q.name, name) == 0) p = &q;
  }
  if (p == nullptr || p->kind != KQOR_PARAM_INT) return 0;
  char *end = nullptr;
  // Base 0 lets the prefix choose the radix: "0x10" gives 16 and "010" gives 8.
  long long v = strtoll(value, &end, 0);
  if (p->limited && (v < p->min || v > p->max)) {
    if (errbuf != nullptr && errlen != 0)
      snprintf(errbuf, errlen, "value %s is outside the limits of %s", value, name);
    return 1;
  }
  // Tested apart from the limits, so it also covers rows whose limited is false.
  if ((p->flags & KQOR_SETTING_POSITIVE) != 0 && v <= 0) {
    if (errbuf != nullptr && errlen != 0) snprintf(errbuf, errlen, "%s must be positive", name);
    return 1;
  }
  return 0;
}
