// Control-device request wrappers: the only place where the library and the
// tools issue control requests.
//
// Convention of a plain wrapper: (descriptor, record) -> 0 on success, -1
// with errno on failure. It clears errno, issues exactly one request through
// the portability seam, and passes the result through uwyc_ioctl_checked. The
// caller provides a record of the request's size (records come from the
// shared interface, abi/control) and reads the answer from it; requests that write
// past their record (erase counts, event-log export, NV history) need a
// caller buffer of the extent the record announces. The wrappers keep no
// state.
#pragma once

#include <stdint.h>

#include "abi/control/control.h"
#include "lib/qor/uwyc_control.h"

extern "C" {

// Records of the requests whose record has no fields.
typedef norwyn_ioctl_raw16_t uwyc_record16_t;
typedef norwyn_ioctl_raw40_t uwyc_record40_t;

#define UWYC_PLAIN(name, code) int name(int fd, NORWYN_IOCTL_RECORD(code) *record);
#define UWYC_NODATA(name, code) int name(int fd);
#include "lib/qor/uwyc_plain.def"
#undef UWYC_PLAIN
#undef UWYC_NODATA

// Fixed inputs and small translations.
int uwyc_get_leb_erase_count(int fd, norwyn_ioctl_leb_erase_count_t *table);
int uwyc_get_channel_count(int fd, uint32_t *count);
int uwyc_get_channel_geometry(int fd, uint32_t channel, norwyn_ioctl_channel_geometry_t *record);
int uwyc_get_device_info(int fd, uint32_t word, norwyn_ioctl_device_info_t *record);
int uwyc_get_device_info_raw(int fd, norwyn_ioctl_device_info_t *record);
int uwyc_get_device_identity(int fd, uint8_t identity[160]);
int uwyc_get_state(int fd, uint32_t word, norwyn_ioctl_state_t *record);
// The number of good LEBs of the range, or -1.
int uwyc_get_leb_state(int fd, uint32_t channel, uint32_t first, uint32_t count);
int uwyc_get_leb_info(int fd, uint32_t channel, uint32_t leb, norwyn_ioctl_leb_info_t *record);
int uwyc_get_leb_retired(int fd, uint32_t leb, uint8_t *retired);
// 0 with an erase-block map, -2 without, the (positive) errno on failure.
int uwyc_channel_has_ebmap(int fd, uint32_t channel);
int uwyc_beacon_get(int fd, uint8_t *state);
int uwyc_beacon_on(int fd);
int uwyc_beacon_off(int fd);
int uwyc_ioctl_lock_acquire(int fd);
int uwyc_ioctl_lock_release(int fd);
int uwyc_ioctl_lock_test(int fd, uint32_t *holder);
int uwyc_ioctl_lock_clear(int fd);
int uwyc_lebmap_hold(int fd, uint8_t flag);
int uwyc_mel_clear(int fd);
int uwyc_set_ecc_level(uwyc_control_device *dev, uint32_t value);
int uwyc_set_alarm_enables(int fd, uint32_t value);
int uwyc_pcie_counters_dump(int fd, uint32_t selector);
int uwyc_reload_mid(int fd);
int uwyc_ioctl_nr70(int fd, uint32_t a, uint32_t b, uwyc_record16_t *record);
int uwyc_mid_set(int fd, const norwyn_ioctl_mid_request_t *request);
// Reads the driver's version text; on failure the buffer holds
// "No version info provided" and the result is -1. No errno clearing and no
// re-check.
int uwyc_get_version_string(int fd, char *buffer, size_t length);
// 0, 1 for an out-of-memory failure, -1 otherwise (the record's text then
// reads "No version info provided").
int uwyc_get_driver_info(int fd, norwyn_ioctl_driver_info_t *record);
int uwyc_get_driver_info_path(const char *path, norwyn_ioctl_driver_info_t *record);

// The converted write-governor answer.
typedef struct uwyc_governor_block {
  float percent;  // raw / 1000
  uint32_t word;  // block 0 keeps only its low 16 bits
  uint64_t a;
  uint64_t b;
  uint32_t level; // 0, 10, 20 or 30
} uwyc_governor_block;
typedef struct uwyc_write_governor {
  uwyc_governor_block blocks[4];  // total, lifespan, power, thermal
} uwyc_write_governor;
int uwyc_get_write_governor(int fd, uwyc_write_governor *out);

// The event-log export in a buffer that grows to the size the driver asks
// for; null on failure. Free with uwyc_mel_free_log.
void *uwyc_mel_get_log(int fd);
// The same; *received is the size of the buffer the driver filled, the bound
// of every read of the export.
void *uwyc_mel_get_log_sized(int fd, uint32_t *received);
void uwyc_mel_free_log(void *log);

// Event injection. location: 24 bytes, or null for "none".
int uwyc_mel_add_ecc_event(int fd, uint32_t leb, const uint8_t counts[480], const uint8_t *location, uint8_t flag);
int uwyc_mel_add_erase_failure(int fd, uint32_t leb, const uint8_t mask[60], const uint8_t *location, uint8_t flag);
int uwyc_mel_add_program_failure(int fd, uint32_t leb, const uint8_t mask[60], const uint8_t *location, uint8_t flag);
int uwyc_mel_add_init_failure_at(int fd, uint32_t first, const uint32_t *words, unsigned count,
                                 const uint8_t *location, uint8_t flag);
int uwyc_mel_add_user_failure(int fd, const char tool[8], const char reason[8], uint16_t value,
                              const uint16_t table[480], const uint8_t *location, uint8_t flag);
int uwyc_mel_add_user_failure_dev(uwyc_control_device *dev, const char tool[8], const char reason[8], uint16_t value,
                                  const uint8_t mask[60], const uint8_t *location, uint8_t flag);
int uwyc_mel_add_fpga_upset(int fd, uint32_t time_lo, uint32_t time_hi, uint32_t sbeu, uint32_t sbeu_fatal,
                            uint32_t mbeu, const uint8_t *location, uint8_t flag);

// Channel object: a control-device handle borrowed for one channel, with
// bytes 8-215 of that channel's geometry.
typedef struct uwyc_channel {
  uwyc_control_device *dev;
  uint32_t channel;
  uint8_t geometry[208];
} uwyc_channel;
uwyc_channel *uwyc_channel_open(uwyc_control_device *dev, uint32_t channel);
int uwyc_channel_close(uwyc_channel *ch);
int uwyc_channel_get_leb_state(uwyc_channel *ch, uint32_t first, uint32_t count);
int uwyc_channel_get_leb_info(uwyc_channel *ch, uint32_t leb, uint8_t *good);
int uwyc_channel_lock(uwyc_channel *ch);
int uwyc_channel_unlock(uwyc_channel *ch);
int uwyc_lebmap_release(uwyc_channel *ch);

// Driver parameters.
int uwyc_config_enum_size(int fd, uint32_t *count, uint32_t *names_length);
// list: {u32 length, u32, names}; the buffer holds length + 8 bytes.
int uwyc_config_enumerate(int fd, norwyn_ioctl_config_names_t *list);
int uwyc_config_get(int fd, norwyn_ioctl_config_param_t *param);
// One record per parameter in enumeration order; the caller frees *out
// with free(). 0 or the first failure; -1 when memory runs out.
int uwyc_config_get_all(int fd, norwyn_ioctl_config_param_t **out, uint32_t *count);
#define UWYC_CONFIG_QUIET 1u
#define UWYC_CONFIG_PERSIST 2u
int uwyc_config_set(int fd, norwyn_ioctl_config_set_t *request, uint32_t flags);

}
