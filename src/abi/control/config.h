/* Configuration records of the control protocol: the driver's parameter
 * table (enumeration, get, set) and information-node requests.
 *
 * Plain C, little-endian, shared by the driver, the device library, the
 * tools and the card model. Every record's size and the offsets other
 * programs rely on are checked at compile time below; "out" fields are
 * written by the driver, "in" fields read by it. */
#ifndef ABI_CONTROL_CONFIG_H
#define ABI_CONTROL_CONFIG_H

#include "abi/control/layout.h"

/* Configuration table values: an integer, a text, or an integer list. */
#define NORWYN_CONFIG_NAME_LEN 81u
#define NORWYN_CONFIG_SET_NAME_LEN 84u
#define NORWYN_CONFIG_VALUE_SIZE 4224u
#define NORWYN_CONFIG_DESC_LEN 256u
#define NORWYN_CONFIG_LIST_MAX 256u

#define NORWYN_CONFIG_TYPE_INT 0u
#define NORWYN_CONFIG_TYPE_INT_ALT 1u /* treated as integer */
#define NORWYN_CONFIG_TYPE_TEXT 2u
#define NORWYN_CONFIG_TYPE_LIST 3u

typedef struct norwyn_ioctl_config_list {
  uint32_t count;
  uint32_t reserved;
  uint32_t values[NORWYN_CONFIG_LIST_MAX];
} norwyn_ioctl_config_list_t;

typedef union norwyn_ioctl_config_value {
  int32_t int_value;
  char text[NORWYN_CONFIG_VALUE_SIZE];
  norwyn_ioctl_config_list_t list;
} norwyn_ioctl_config_value_t;

typedef struct norwyn_ioctl_config_size {
  uint32_t count;        /* out: entries */
  uint32_t buffer_size;  /* out: 81 x entries, what an enumeration needs */
} norwyn_ioctl_config_size_t;

typedef struct norwyn_ioctl_config_param {
  char name[NORWYN_CONFIG_NAME_LEN];  /* in: NAME to look up, NUL-terminated */
  char key[NORWYN_CONFIG_NAME_LEN];   /* out: parameter name */
  uint8_t reserved162[2];
  uint32_t internal;                  /* out: 1 cannot be set */
  norwyn_ioctl_config_value_t default_value;
  uint32_t flags;                     /* out */
  uint32_t type;                      /* out */
  char description[NORWYN_CONFIG_DESC_LEN];
  int32_t min;
  int32_t max;
  norwyn_ioctl_config_value_t value;  /* out: current value */
  uint64_t tag;                       /* out: tag of the last set */
} norwyn_ioctl_config_param_t;

typedef struct norwyn_ioctl_config_set {
  char name[NORWYN_CONFIG_SET_NAME_LEN]; /* NUL-terminated */
  uint32_t form;                         /* list entries: 2 text, 3 binary list */
  norwyn_ioctl_config_value_t value;
  uint64_t tag;
} norwyn_ioctl_config_set_t;

/* Header of CONFIG_ENUMERATE; the names are written just after it in the
 * caller's memory (buffer_size must equal the enumeration size). */
typedef struct norwyn_ioctl_config_names {
  uint32_t buffer_size;
  uint32_t reserved;
} norwyn_ioctl_config_names_t;

/* Information-node request; the node's data buffer follows the record in
 * the caller's memory. */
#define NORWYN_INFO_PATH_LEN 256u
#define NORWYN_INFO_FLAG_WRITE 0x80u
#define NORWYN_INFO_FLAG_READ 0x100u
typedef struct norwyn_ioctl_info_request {
  char path[NORWYN_INFO_PATH_LEN]; /* dotted, NUL-terminated; empty lists all */
  uint32_t size;                   /* in: data buffer bytes, 0 stat; out */
  uint32_t type;                   /* node type */
  uint32_t flags;                  /* in: 0x80 write, 0x100 read; out: mode */
  uint32_t reserved;
  uint64_t value;                  /* integer nodes */
} norwyn_ioctl_info_request_t;

/* ---- layout checks ---- */

NORWYN_CHECK_SIZE(norwyn_ioctl_config_list_t, 1032);
NORWYN_CHECK_SIZE(norwyn_ioctl_config_value_t, 4224);
NORWYN_CHECK_SIZE(norwyn_ioctl_config_size_t, 8);
NORWYN_CHECK_SIZE(norwyn_ioctl_config_param_t, 8896);
NORWYN_CHECK_OFF(norwyn_ioctl_config_param_t, key, 81);
NORWYN_CHECK_OFF(norwyn_ioctl_config_param_t, internal, 164);
NORWYN_CHECK_OFF(norwyn_ioctl_config_param_t, default_value, 168);
NORWYN_CHECK_OFF(norwyn_ioctl_config_param_t, flags, 4392);
NORWYN_CHECK_OFF(norwyn_ioctl_config_param_t, type, 4396);
NORWYN_CHECK_OFF(norwyn_ioctl_config_param_t, description, 4400);
NORWYN_CHECK_OFF(norwyn_ioctl_config_param_t, min, 4656);
NORWYN_CHECK_OFF(norwyn_ioctl_config_param_t, max, 4660);
NORWYN_CHECK_OFF(norwyn_ioctl_config_param_t, value, 4664);
NORWYN_CHECK_OFF(norwyn_ioctl_config_param_t, tag, 8888);
NORWYN_CHECK_SIZE(norwyn_ioctl_config_set_t, 4320);
NORWYN_CHECK_OFF(norwyn_ioctl_config_set_t, form, 84);
NORWYN_CHECK_OFF(norwyn_ioctl_config_set_t, value, 88);
NORWYN_CHECK_OFF(norwyn_ioctl_config_set_t, tag, 4312);
NORWYN_CHECK_SIZE(norwyn_ioctl_config_names_t, 8);
NORWYN_CHECK_SIZE(norwyn_ioctl_info_request_t, 280);
NORWYN_CHECK_OFF(norwyn_ioctl_info_request_t, size, 256);
NORWYN_CHECK_OFF(norwyn_ioctl_info_request_t, type, 260);
NORWYN_CHECK_OFF(norwyn_ioctl_info_request_t, flags, 264);
NORWYN_CHECK_OFF(norwyn_ioctl_info_request_t, value, 272);

#endif /* ABI_CONTROL_CONFIG_H */
