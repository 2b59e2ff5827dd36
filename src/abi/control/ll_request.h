/* Low-level user request of the control protocol; the data buffer follows
 * the record in the caller's memory at offset 3,960.
 *
 * Plain C, little-endian, shared by the driver, the device library, the
 * tools and the card model. Every record's size and the offsets other
 * programs rely on are checked at compile time below; "out" fields are
 * written by the driver, "in" fields read by it. */
#ifndef ABI_CONTROL_LL_REQUEST_H
#define ABI_CONTROL_LL_REQUEST_H

#include "abi/control/layout.h"

#define NORWYN_LL_MAX_CHIPS 480u
/* Largest data length a request may carry (the driver's low-level
 * buffer); longer requests are refused with -EINVAL. */
#define NORWYN_LL_MAX_LENGTH (1024u * 1024u)
/* Offset of the data buffer in the caller's memory. */
#define NORWYN_LL_DATA_OFFSET 3960u
/* options */
#define NORWYN_LL_OPT_CHIP_STATUS 0x1u  /* return per-chip status */
#define NORWYN_LL_OPT_NO_RETRY 0x2u
#define NORWYN_LL_OPT_FLUSH_MARK 0x4u
typedef struct norwyn_user_ll_request {
  uint8_t failure_mask[60]; /* out */
  uint32_t channel;
  uint32_t type;            /* request type 0-9 */
  uint32_t order_class;     /* 3 none */
  uint32_t data_kind;       /* 1-6 */
  uint32_t parameter;       /* all ones: none */
  uint32_t reserved80;
  uint32_t media_offset;    /* media address, low word */
  uint16_t media_eb;        /* media address, erase block */
  uint16_t media_high;
  uint32_t options;
  uint32_t length;
  uint32_t lba;
  uint32_t packet_size;
  uint32_t packet_extra;
  uint64_t status_word;     /* out */
  uint32_t chip_status_a[NORWYN_LL_MAX_CHIPS];
  uint32_t chip_status_b[NORWYN_LL_MAX_CHIPS];
} norwyn_user_ll_request;
typedef norwyn_user_ll_request norwyn_user_ll_request_t;

/* ---- layout checks ---- */

NORWYN_CHECK_SIZE(norwyn_user_ll_request, 3960);
NORWYN_CHECK_OFF(norwyn_user_ll_request, channel, 60);
NORWYN_CHECK_OFF(norwyn_user_ll_request, parameter, 76);
NORWYN_CHECK_OFF(norwyn_user_ll_request, media_offset, 84);
NORWYN_CHECK_OFF(norwyn_user_ll_request, media_eb, 88);
NORWYN_CHECK_OFF(norwyn_user_ll_request, options, 92);
NORWYN_CHECK_OFF(norwyn_user_ll_request, packet_extra, 108);
NORWYN_CHECK_OFF(norwyn_user_ll_request, status_word, 112);
NORWYN_CHECK_OFF(norwyn_user_ll_request, chip_status_a, 120);
NORWYN_CHECK_OFF(norwyn_user_ll_request, chip_status_b, 2040);

#endif /* ABI_CONTROL_LL_REQUEST_H */
