// Configuration table: entries, enumeration, get and set.
#include "kernel/core/qor_config.h"

#include <cerrno>
#include <cstring>

#include "kernel/port/shim/kqor_config.h"
#include "kernel/port/shim/vmalloc_esx.h"

// Null until qor_config_table_init has run and again after qor_config_table_free; the lookups
// below treat both as an empty table.
qor_config_entry *config_table;
uint32_t config_table_count;

namespace {

// Constant source of one table entry. qor_config_table_init copies each row into a writable
// qor_config_entry and turns the setting index into a pointer to the live variable.
struct qor_config_row {
  const char *NAME;
  const char *key;
  uint32_t type;
  uint32_t internal;
  int32_t def;
  int32_t min;
  int32_t max;
  uint32_t setting;  // kqor_setting_index of the variable
  const char *description;
};

// QOR_CONFIG_ROW pastes the type word of the settings list onto this prefix, so each type used by
// a table row needs both a TYPE and a DEFAULT macro here.
#define QOR_CONFIG_TYPE_INT NORWYN_CONFIG_TYPE_INT
#define QOR_CONFIG_TYPE_INT_EXTERNAL NORWYN_CONFIG_TYPE_INT
#define QOR_CONFIG_TYPE_TEXT NORWYN_CONFIG_TYPE_TEXT
#define QOR_CONFIG_DEFAULT_INT(def) def
#define QOR_CONFIG_DEFAULT_INT_EXTERNAL(def) def
// A text default does not fit the row's integer field; 0 stands in and the entry's default text
// stays empty.
#define QOR_CONFIG_DEFAULT_TEXT(def) 0
// Builds one initializer with its trailing comma, so the list can be included with nothing between
// rows. #key turns the bare parameter name into the string that qor_config_find_key compares.
#define QOR_CONFIG_ROW(NAME, key, type, def, min, max, flags, desc) \
  {NAME,                                                            \
   #key,                                                            \
   QOR_CONFIG_TYPE_##type,                                          \
   (flags & KQOR_SETTING_INTERNAL) ? 1u : 0u,                       \
   QOR_CONFIG_DEFAULT_##type(def),                                  \
   min,                                                             \
   max,                                                             \
   kqor_setting_##key,                                              \
   desc},

// The entries of the settings list that belong to the table, in its order.
const qor_config_row qor_config_rows[] = {
#define KQOR_SETTING(key, NAME, type, def, min, max, where, flags, desc) \
  KQOR_IF_ENTRY_##where(QOR_CONFIG_ROW(NAME, key, type, def, min, max, flags, desc))
#include "kernel/port/shim/kqor_config.def"
#undef KQOR_SETTING
};
// The rows and the index enumeration come from the same list with the same filter; if they drifted
// apart, the loops over QOR_CONFIG_ENTRY_COUNT would run past the rows or skip some.
static_assert(sizeof qor_config_rows / sizeof qor_config_rows[0] == QOR_CONFIG_ENTRY_COUNT,
              "the table's size follows the settings list");

bool is_int_type(uint32_t type) {
  return type == NORWYN_CONFIG_TYPE_INT || type == NORWYN_CONFIG_TYPE_INT_ALT;
}

// Copies a text into a fixed field: at most field - 1 characters, the rest
// of the field cleared, the last byte a NUL.
void copy_text_field(char *dst, const char *src, size_t field) {
  // Stops at field - 1, so the clearing below has at least one byte left to write: the NUL.
  size_t n = strnlen(src, field - 1);
  memcpy(dst, src, n);
  memset(dst + n, 0, field - n);
}

// Reads a comma-separated list of unsigned decimal values (none 0, at most
// 256) into `out`; false when the text is malformed.
bool parse_int_list(const char *text, norwyn_ioctl_config_list_t *out) {
  memset(out, 0, sizeof *out);
  if (text[0] == '\0') return false;
  const char *p = text;
  for (;;) {
    uint64_t v = 0;
    bool digits = false;
    while (*p >= '0' && *p <= '9') {
      v = v * 10 + uint64_t(*p - '0');
      // Checked after each digit, so v is at most 0xFFFFFFFF before the next step and v * 10 + 9
      // cannot overflow 64 bits.
      if (v > 0xFFFFFFFFull) return false;
      digits = true;
      ++p;
    }
    // Catches an empty item as well as a zero: "1,,2" and "1," both arrive here without a digit.
    if (!digits || v == 0) return false;
    // Checked before the store, so a 257th value is refused instead of written past the array.
    if (out->count >= NORWYN_CONFIG_LIST_MAX) return false;
    out->values[out->count++] = uint32_t(v);
    if (*p == '\0') return true;
    if (*p != ',') return false;
    ++p;
  }
}

}  // namespace

int qor_config_table_init(void) {
  // A table that already exists is kept and its entries are filled again, which resets their tags
  // but not the live variables.
  if (config_table == nullptr) {
    config_table = static_cast<qor_config_entry *>(
        kqor_vmalloc(sizeof(qor_config_entry) * QOR_CONFIG_ENTRY_COUNT));
    if (config_table == nullptr) {
      config_table_count = 0;
      return -1;
    }
  }
  for (uint32_t i = 0; i < QOR_CONFIG_ENTRY_COUNT; ++i) {
    const qor_config_row &r = qor_config_rows[i];
    qor_config_entry &e = config_table[i];
    // Leaves the default value zero for the types that are not integers.
    memset(&e, 0, sizeof e);
    e.NAME = r.NAME;
    e.key = r.key;
    if (is_int_type(r.type)) e.default_value.int_value = r.def;
    e.internal = r.internal;
    e.flags = 1;
    e.type = r.type;
    // The entry points at the live variable itself, so get reads the current setting and set
    // changes it for its readers.
    e.variable = kqor_setting_variables[r.setting];
    e.min = r.min;
    e.max = r.max;
    e.description = r.description;
    e.tag = 0;
  }
  config_table_count = QOR_CONFIG_ENTRY_COUNT;
  return 0;
}

void qor_config_table_free(void) {
  if (config_table != nullptr) {
    // The size must equal the one given to kqor_vmalloc in qor_config_table_init.
    kqor_vfree(config_table, sizeof(qor_config_entry) * QOR_CONFIG_ENTRY_COUNT);
    config_table = nullptr;
  }
  config_table_count = 0;
}

qor_config_entry *qor_config_find(const char *name, uint32_t field) {
  if (config_table == nullptr || config_table_count == 0) return nullptr;
  // Once a NUL is known to lie inside the field, the strcmp below cannot read past it.
  if (strnlen(name, field) >= field) return nullptr;  // unterminated: names nothing
  for (uint32_t i = 0; i < config_table_count; ++i) {
    if (strcmp(config_table[i].NAME, name) == 0) return &config_table[i];
  }
  return nullptr;
}

// Takes no field length, unlike qor_config_find, so the key must be NUL-terminated.
const qor_config_entry *qor_config_find_key(const char *key) {
  if (config_table == nullptr) return nullptr;
  for (uint32_t i = 0; i < config_table_count; ++i) {
    if (config_table[i].key != nullptr && strcmp(config_table[i].key, key) == 0)
      return &config_table[i];
  }
  return nullptr;
}

int qorcfg_enum_get_size(norwyn_ioctl_config_size_t *out) {
  out->count = config_table_count;
  // An upper bound of 81 bytes a name: 54 entries ask for 54 * 81 = 4,374 bytes, though the packed
  // names normally need fewer.
  out->buffer_size = config_table_count * QOR_CONFIG_ENUM_BYTES_PER_NAME;
  return 0;
}

// Packs the names back to back, each with its NUL. "AB" and "C" take 3 + 2 bytes, so used becomes
// 5; the closing empty string is not counted.
int qorcfg_enumerate(uint32_t *used, char *buffer) {
  if (buffer == nullptr) return -ENOMEM;
  memset(buffer, 0, size_t(config_table_count) * QOR_CONFIG_ENUM_BYTES_PER_NAME);
  uint32_t at = 0;
  for (uint32_t i = 0; i < config_table_count; ++i) {
    size_t n = strlen(config_table[i].NAME);
    memcpy(buffer + at, config_table[i].NAME, n + 1);
    at += uint32_t(n + 1);
  }
  buffer[at] = '\0';
  *used = at;
  return 0;
}

// Fills the caller's record in place; a field with no source, such as the default of a list entry,
// is left as it came in.
int qorcfg_get(norwyn_ioctl_config_param_t *rec) {
  qor_config_entry *e = qor_config_find(rec->name, NORWYN_CONFIG_NAME_LEN);
  if (e == nullptr) return -ENOTTY;
  if (e->type > NORWYN_CONFIG_TYPE_LIST) return -EACCES;

  if (e->key != nullptr) copy_text_field(rec->key, e->key, NORWYN_CONFIG_NAME_LEN);
  rec->internal = e->internal;
  const bool is_int = is_int_type(e->type);
  const bool is_text = e->type == NORWYN_CONFIG_TYPE_TEXT;
  if (is_int)
    rec->default_value.int_value = e->default_value.int_value;
  else if (is_text)
    memcpy(rec->default_value.text, e->default_value.text, NORWYN_CONFIG_VALUE_SIZE);
  rec->flags = e->flags;
  rec->type = e->type;
  if (e->description != nullptr)
    copy_text_field(rec->description, e->description, NORWYN_CONFIG_DESC_LEN);
  rec->min = e->min;
  rec->max = e->max;
  // An entry without a variable reports its default as the current value.
  const void *src = e->variable != nullptr ? e->variable : &e->default_value;
  if (is_int)
    memcpy(&rec->value.int_value, src, sizeof(int32_t));
  else if (is_text)
    memcpy(rec->value.text, src, NORWYN_CONFIG_VALUE_SIZE);
  else
    memcpy(&rec->value.list, src, sizeof(norwyn_ioctl_config_list_t));
  rec->tag = e->tag;
  return 0;
}

// Finds the entry by name, then checks the value by the entry's own type, not by one the caller
// states; form matters for list entries alone.
int qorcfg_set(const norwyn_ioctl_config_set_t *rec) {
  qor_config_entry *e = qor_config_find(rec->name, NORWYN_CONFIG_SET_NAME_LEN);
  if (e == nullptr) return -ENOTTY;
  e->tag = rec->tag;
  if (e->internal || e->variable == nullptr) return -EACCES;

  if (e->type == NORWYN_CONFIG_TYPE_TEXT) {
    size_t n = strnlen(rec->value.text, NORWYN_CONFIG_VALUE_SIZE);
    if (n >= NORWYN_CONFIG_VALUE_SIZE) return -EACCES;  // no room for its NUL
    char *var = static_cast<char *>(e->variable);
    // Clears the whole field first, so no tail of a longer old text remains and the new one ends
    // in a NUL.
    memset(var, 0, NORWYN_CONFIG_VALUE_SIZE);
    memcpy(var, rec->value.text, n);
    return 0;
  }
  if (is_int_type(e->type)) {
    int32_t v = rec->value.int_value;
    // Both limits are inclusive.
    if (v < e->min || v > e->max) return -EACCES;
    *static_cast<int32_t *>(e->variable) = v;
    return 0;
  }
  if (e->type == NORWYN_CONFIG_TYPE_LIST) {
    // Both forms are gathered in this local copy, so a refused value leaves the live list
    // unchanged.
    norwyn_ioctl_config_list_t list;
    if (rec->form == NORWYN_CONFIG_TYPE_TEXT) {
      if (strnlen(rec->value.text, NORWYN_CONFIG_VALUE_SIZE) >= NORWYN_CONFIG_VALUE_SIZE)
        return -EACCES;
      if (!parse_int_list(rec->value.text, &list)) return -EACCES;
    } else if (rec->form == NORWYN_CONFIG_TYPE_LIST) {
      memcpy(&list, &rec->value.list, sizeof list);
      // The binary form carries its own count, which must not exceed the 256 slots that readers
      // index with it.
      if (list.count > NORWYN_CONFIG_LIST_MAX) return -EACCES;
    } else {
      return -EACCES;
    }
    // The variable changes only once the whole value has been accepted.
    memcpy(e->variable, &list, sizeof list);
    return 0;
  }
  return -EACCES;
}
