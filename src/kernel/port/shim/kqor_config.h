// The module's parameters and the driver settings that share their storage.
//
// Every setting of kqor_config.def is a plain global named by its key:
// integers are int, texts are arrays of KQOR_PARAM_TEXT_SIZE bytes (at
// most 4,223 characters and a NUL). The initial values are the defaults.
// Settings of the configuration table that have no module parameter live
// here too, so the code that reads a setting always reads this one
// variable, whether the module host set it at load or the control protocol
// changed it later. Readers take no lock; a new value is seen at the next
// read.
//
// kqor_module_params lists the module parameters in the list's order
// (name, kind, variable, description, load-time limits) for the module
// glue; kqor_config_check_param is the check the loader asks before it
// stores a value given at load.
#pragma once

#include <cstddef>
#include <cstdint>

#define KQOR_PARAM_TEXT_SIZE 4224

#define KQOR_DESC_NA "N/A"
#define KQOR_DESC_INTERNAL "Internal"
#define KQOR_DESC_SUPPORT "For use only under the direction of Customer Support."

// Row flags of kqor_config.def.
#define KQOR_SETTING_INTERNAL 0x1u
#define KQOR_SETTING_POSITIVE 0x2u

// Selectors over a row's `where` and `type` columns, shared by the code
// generated from the list.
#define KQOR_IF_PARAM_BOTH(...) __VA_ARGS__
#define KQOR_IF_PARAM_PARAM(...) __VA_ARGS__
#define KQOR_IF_PARAM_ENTRY(...)
#define KQOR_IF_ENTRY_BOTH(...) __VA_ARGS__
#define KQOR_IF_ENTRY_ENTRY(...) __VA_ARGS__
#define KQOR_IF_ENTRY_PARAM(...)
#define KQOR_DECLARE_INT(key) extern int key;
#define KQOR_DECLARE_INT_EXTERNAL(key) extern int key;
#define KQOR_DECLARE_TEXT(key) extern char key[KQOR_PARAM_TEXT_SIZE];

#define KQOR_SETTING(key, NAME, type, def, min, max, where, flags, desc) KQOR_DECLARE_##type(key)
#include "kernel/port/shim/kqor_config.def"
#undef KQOR_SETTING

// Every setting by its place in the list, and the variable that holds it
// (int * or char[KQOR_PARAM_TEXT_SIZE]): the configuration table reaches its
// variables through here.
enum kqor_setting_index {
#define KQOR_SETTING(key, NAME, type, def, min, max, where, flags, desc) kqor_setting_##key,
#include "kernel/port/shim/kqor_config.def"
#undef KQOR_SETTING
  KQOR_SETTING_COUNT
};
extern void *const kqor_setting_variables[KQOR_SETTING_COUNT];

enum kqor_param_kind {
  KQOR_PARAM_INT = 0,
  KQOR_PARAM_STRING = 1,
};

struct kqor_module_param {
  const char *name;  // the key
  kqor_param_kind kind;
  void *variable;           // int * or char[KQOR_PARAM_TEXT_SIZE]
  size_t size;              // bytes of the variable
  const char *description;  // NULL: none
  bool limited;             // an integer refused at load outside min..max
  int32_t min;
  int32_t max;
  uint32_t flags;  // KQOR_SETTING_*
};

enum {
#define KQOR_SETTING(key, NAME, type, def, min, max, where, flags, desc) \
  KQOR_IF_PARAM_##where(kqor_param_index_##key, )
#include "kernel/port/shim/kqor_config.def"
#undef KQOR_SETTING
  KQOR_MODULE_PARAM_COUNT
};
extern const kqor_module_param kqor_module_params[KQOR_MODULE_PARAM_COUNT];

// Puts every parameter and internal setting back to its default (module
// host restarts and tests).
void kqor_params_reset_defaults(void);

// The loader's check of a value given at load for parameter `name`: 0 to
// accept (also for names that are no parameter and for texts); 1 with a
// message in errbuf when an integer entry's value is outside its limits
// or a positive-only parameter is not above 0.
int kqor_config_check_param(const char *name, const char *value, char *errbuf, size_t errlen);
