// Control-device request wrappers.
#include "lib/qor/uwyc_ioctl.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>

#include <cstdio>
#include <new>

#include "lib/qor/qor_modprobe.h"
#include "lib/qor/qor_port.h"
#include "lib/qor/qor_tool.h"

namespace {

// Copies a text into an 8-byte field: at most 8 characters, zeros after.
void copy_fixed_text(void *field, const char *text) {
  char buf[8] = {};
  // The bound lets text be an unterminated 8-character array: "abc" gives three letters and five
  // zeros, while nine letters lose the last one.
  memcpy(buf, text, strnlen(text, sizeof buf));
  memcpy(field, buf, sizeof buf);
}

// One request: clear errno, issue, run the unknown-request re-check.
int issue(int fd, uint32_t code, void *arg) {
  // A failing call sets errno but a successful one need not reset it, so clearing it keeps an
  // older code from being taken for this request's.
  errno = 0;
  return uwyc_ioctl_checked(fd, qor_dev_ioctl(fd, code, arg));
}

void default_location(uint8_t out[24]) {
  memset(out, 0, 24);
  memset(out, 0xFF, 8);  // two words of -1, then 16 zero bytes
}

// Common body of the injection wrappers: fills one zeroed event record and issues it. A payload
// shorter than the data field leaves zeros behind it and a longer one is clipped. A null location
// becomes the default one; tool and reason stay zero unless they are given.
int add_event(int fd, uint32_t first, uint32_t type, const void *payload, size_t payload_size,
              const uint8_t *location, uint8_t flag, const char *tool = nullptr, const char *reason = nullptr) {
  norwyn_ioctl_mel_event_t ev;
  memset(&ev, 0, sizeof ev);
  ev.eb = first;
  ev.type = type;
  if (payload) memcpy(ev.data, payload, payload_size < sizeof ev.data ? payload_size : sizeof ev.data);
  uint8_t loc[24];
  if (location)
    memcpy(loc, location, sizeof loc);
  else
    default_location(loc);
  memcpy(ev.context, loc, sizeof loc);
  // Both are fixed 8-byte fields, NUL-padded and unterminated when full.
  if (tool) copy_fixed_text(&ev.replacement[0], tool);
  if (reason) copy_fixed_text(&ev.replacement[1], reason);
  ev.reserved1008[0] = flag;
  return issue(fd, NORWYN_IOCTL_MEL_ADD_EVENT, &ev);
}

}  // namespace

extern "C" {

// Expands each record entry of uwyc_plain.def into a wrapper that hands the caller's record
// straight to issue. The static_assert stops the build when a code without a data direction is
// listed here.
#define UWYC_PLAIN(name, code)                             \
  int name(int fd, NORWYN_IOCTL_RECORD(code) *record) {   \
    static_assert(NORWYN_IOC_DIR(NORWYN_IOCTL_##code) != NORWYN_IOC_NONE, #code " has a record"); \
    return issue(fd, NORWYN_IOCTL_##code, record);         \
  }
// The reverse check: a code that does carry a record cannot be listed here, so an entry under the
// wrong macro fails at compile time instead of sending a null pointer.
#define UWYC_NODATA(name, code)                                                                 \
  int name(int fd) {                                                                            \
    static_assert(NORWYN_IOC_DIR(NORWYN_IOCTL_##code) == NORWYN_IOC_NONE, #code " has no record"); \
    return issue(fd, NORWYN_IOCTL_##code, nullptr);                                             \
  }
#include "lib/qor/uwyc_plain.def"
#undef UWYC_PLAIN
#undef UWYC_NODATA

int uwyc_get_leb_erase_count(int fd, norwyn_ioctl_leb_erase_count_t *table) {
  return issue(fd, NORWYN_IOCTL_GET_LEB_ERASE_COUNT, table);
}

int uwyc_get_channel_count(int fd, uint32_t *count) {
  // Zeroed first so that a caller who ignores the result does not read an old count when the
  // request writes nothing.
  if (count) *count = 0;
  return issue(fd, NORWYN_IOCTL_GET_CHANNEL_COUNT, count);
}

// Only the channel field is set here; the rest of the record goes to the driver as the caller left
// it.
int uwyc_get_channel_geometry(int fd, uint32_t channel, norwyn_ioctl_channel_geometry_t *record) {
  record->channel = channel;
  return issue(fd, NORWYN_IOCTL_GET_CHANNEL_GEOMETRY, record);
}

// Here word travels in reserved0. uwyc_get_device_info_raw sends the caller's reserved0 unchanged,
// and uwyc_get_device_identity sends 0.
int uwyc_get_device_info(int fd, uint32_t word, norwyn_ioctl_device_info_t *record) {
  record->reserved0 = word;
  return issue(fd, NORWYN_IOCTL_GET_DEVICE_INFO, record);
}

int uwyc_get_device_info_raw(int fd, norwyn_ioctl_device_info_t *record) {
  return issue(fd, NORWYN_IOCTL_GET_DEVICE_INFO, record);
}

int uwyc_get_device_identity(int fd, uint8_t identity[160]) {
  norwyn_ioctl_device_info_t rec;
  memset(&rec, 0, sizeof rec);
  int r = issue(fd, NORWYN_IOCTL_GET_DEVICE_INFO, &rec);
  // The 160 bytes are copied on success only, so a failure leaves the caller's buffer as it was.
  if (r == 0) memcpy(identity, rec.identity_block_a, 160);
  return r;
}

int uwyc_get_state(int fd, uint32_t word, norwyn_ioctl_state_t *record) {
  record->channel = word;
  return issue(fd, NORWYN_IOCTL_GET_STATE, record);
}

// The result carries data, unlike that of the plain wrappers: 0 means that no LEB of the range is
// usable, not that the call went well. Test for a negative value to find a failure.
int uwyc_get_leb_state(int fd, uint32_t channel, uint32_t first, uint32_t count) {
  norwyn_ioctl_leb_state_t rec = {channel, first, count, 0};
  if (issue(fd, NORWYN_IOCTL_GET_LEB_STATE, &rec) != 0) return -1;
  return (int)rec.usable;
}

int uwyc_get_leb_info(int fd, uint32_t channel, uint32_t leb, norwyn_ioctl_leb_info_t *record) {
  memset(record, 0, sizeof *record);
  record->channel = channel;
  record->leb = leb;
  return issue(fd, NORWYN_IOCTL_GET_LEB_INFO, record);
}

// The channel field keeps its 0 from the memset, so leb is looked up on channel 0. Any non-zero
// reduced_tail is reported as 1, and *retired is left alone on failure.
int uwyc_get_leb_retired(int fd, uint32_t leb, uint8_t *retired) {
  norwyn_ioctl_leb_info_t rec;
  memset(&rec, 0, sizeof rec);
  rec.leb = leb;
  int r = issue(fd, NORWYN_IOCTL_GET_LEB_INFO, &rec);
  if (r == 0 && retired) *retired = rec.reduced_tail != 0;
  return r;
}

int uwyc_channel_has_ebmap(int fd, uint32_t channel) {
  norwyn_ioctl_channel_query_t rec = {channel, 0};
  // The failure becomes a positive errno to stay apart from -2. EIO stands in when errno is 0,
  // because returning that 0 would claim that the map exists.
  if (issue(fd, NORWYN_IOCTL_CHANNEL_HAS_EBMAP, &rec) != 0) return errno ? errno : EIO;
  return rec.answer ? 0 : -2;
}

// The request word selects the action: 2 queries, 1 switches on, 0 switches off. The answer to a
// query comes back in the same field, so it is read from request.
int uwyc_beacon_get(int fd, uint8_t *state) {
  norwyn_ioctl_beacon_t rec = {2, 0};
  int r = issue(fd, NORWYN_IOCTL_BEACON, &rec);
  if (r == 0 && state) *state = (uint8_t)rec.request;
  return r;
}

int uwyc_beacon_on(int fd) {
  norwyn_ioctl_beacon_t rec = {1, 0};
  return issue(fd, NORWYN_IOCTL_BEACON, &rec);
}

int uwyc_beacon_off(int fd) {
  norwyn_ioctl_beacon_t rec = {0, 0};
  return issue(fd, NORWYN_IOCTL_BEACON, &rec);
}

// Each lock operation sends this process's id as owner. The holder is copied out whatever the
// result, and after a failure it may just be the id sent here, so check the result first.
static int lock_op(int fd, uint32_t op, uint32_t *holder) {
  norwyn_ioctl_lock_t rec = {op, (uint32_t)os_getpid()};
  int r = issue(fd, NORWYN_IOCTL_LOCK, &rec);
  if (holder) *holder = rec.owner;
  return r;
}

int uwyc_ioctl_lock_acquire(int fd) { return lock_op(fd, NORWYN_LOCK_TAKE, nullptr); }
int uwyc_ioctl_lock_release(int fd) { return lock_op(fd, NORWYN_LOCK_RELEASE, nullptr); }
int uwyc_ioctl_lock_test(int fd, uint32_t *holder) { return lock_op(fd, NORWYN_LOCK_QUERY, holder); }
int uwyc_ioctl_lock_clear(int fd) { return lock_op(fd, NORWYN_LOCK_FORCE_RELEASE, nullptr); }

// The request takes the address of a 32-bit word, so the flag byte is widened first.
// uwyc_mel_clear passes 1 and uwyc_lebmap_release passes 0.
int uwyc_lebmap_hold(int fd, uint8_t flag) {
  uint32_t value = flag;
  return issue(fd, NORWYN_IOCTL_LEBMAP_HOLD, &value);
}

// The hold is requested only once the log has been cleared. A non-zero result can therefore also
// mean that the clear worked and the hold failed.
int uwyc_mel_clear(int fd) {
  int r = issue(fd, NORWYN_IOCTL_MEL_CLEAR, nullptr);
  if (r == 0) r = uwyc_lebmap_hold(fd, 1);
  return r;
}

int uwyc_set_ecc_level(uwyc_control_device *dev, uint32_t value) {
  if (!dev) {
    errno = EINVAL;
    return -1;
  }
  return issue(dev->fd, NORWYN_IOCTL_SET_ECC_LEVEL, &value);
}

int uwyc_set_alarm_enables(int fd, uint32_t value) { return issue(fd, NORWYN_IOCTL_SET_ALARM_ENABLES, &value); }

int uwyc_pcie_counters_dump(int fd, uint32_t selector) {
  return issue(fd, NORWYN_IOCTL_PCIE_COUNTERS_DUMP, &selector);
}

int uwyc_reload_mid(int fd) { return issue(fd, NORWYN_IOCTL_RELOAD_MID, nullptr); }

// The record has no named fields, so the two words are placed by offset: a in bytes 0-3, b in
// bytes 4-7. The bytes after them go out as the caller left them.
int uwyc_ioctl_nr70(int fd, uint32_t a, uint32_t b, uwyc_record16_t *record) {
  memcpy(record->bytes, &a, 4);
  memcpy(record->bytes + 4, &b, 4);
  return issue(fd, NORWYN_IOCTL_NR70, record);
}

int uwyc_mid_set(int fd, const norwyn_ioctl_mid_request_t *request) {
  auto *req = new (std::nothrow) norwyn_ioctl_mid_request_t;
  if (!req) {
    errno = ENOMEM;
    return -1;
  }
  // Only the part in front of image is copied from the caller, so without this the driver would be
  // handed leftover heap bytes in the image.
  memset(req, 0, sizeof *req);
  // The key, the read word, the operation and its argument; no image.
  memcpy(req, request, offsetof(norwyn_ioctl_mid_request_t, image));
  int r = issue(fd, NORWYN_IOCTL_MID_SET, req);
  // Releasing the record may change errno, so the request's value is kept across the delete.
  int saved = errno;
  delete req;
  errno = saved;
  return r;
}

int uwyc_get_version_string(int fd, char *buffer, size_t length) {
  if (!buffer || length == 0) return -1;
  memset(buffer, 0, length);
  norwyn_ioctl_version_string_t rec;
  memset(&rec, 0, sizeof rec);
  if (qor_dev_ioctl(fd, NORWYN_IOCTL_GET_VERSION_STRING, &rec) != 0) {
    snprintf(buffer, length, "%s", UWYC_NO_VERSION_INFO);
    return -1;
  }
  // The driver's text may fill the whole field, and strncpy needs a terminator to stop at when the
  // caller's buffer is the larger one.
  rec.text[sizeof rec.text - 1] = '\0';
  // At most length - 2 characters are copied and the memset supplies the zeros behind them: a
  // length of 10 holds up to 8 characters, and a length of 1 gives an empty string.
  if (length >= 2) strncpy(buffer, rec.text, length - 2);
  buffer[length - 1] = '\0';
  return 0;
}

int uwyc_get_driver_info(int fd, norwyn_ioctl_driver_info_t *record) {
  memset(record, 0, sizeof *record);
  if (issue(fd, NORWYN_IOCTL_GET_DRIVER_INFO, record) == 0) return 0;
  // errno was cleared by issue, so ENOMEM here belongs to this request. In this case the fallback
  // text is not written.
  if (errno == ENOMEM) return 1;
  memcpy(record->version_text, UWYC_NO_VERSION_INFO, strlen(UWYC_NO_VERSION_INFO));
  return -1;
}

int uwyc_get_driver_info_path(const char *path, norwyn_ioctl_driver_info_t *record) {
  int fd = qor_dev_open(path, O_RDWR);
  // When the open fails the record is not touched at all, so the fallback text is there only after
  // a failed request.
  if (fd < 0) return -1;
  int r = uwyc_get_driver_info(fd, record);
  int saved = errno;
  qor_dev_close(fd);
  errno = saved;
  return r;
}

// Converts the driver's four raw filters into blocks of the same index. On failure *out is left
// alone.
int uwyc_get_write_governor(int fd, uwyc_write_governor *out) {
  norwyn_ioctl_write_governor_t raw;
  memset(&raw, 0, sizeof raw);
  int r = issue(fd, NORWYN_IOCTL_GET_WRITE_GOVERNOR, &raw);
  if (r != 0) return r;
  for (int k = 0; k < 4; ++k) {
    const norwyn_ioctl_governor_filter_t &f = raw.filters[k];
    uint32_t word;
    // Bytes 4-7 of the filter are taken as one word, through memcpy, whatever fields lie there.
    memcpy(&word, reinterpret_cast<const uint8_t *>(&f) + 4, 4);
    out->blocks[k].percent = (float)f.value / 1000.0f;
    // A word of 0x00050003 becomes 3 in block 0 and stays 0x00050003 in the other blocks.
    out->blocks[k].word = k == 0 ? (word & 0xFFFFu) : word;
    out->blocks[k].a = f.counter_a;
    out->blocks[k].b = f.counter_b;
    // The level is worked out from the raw value, not from the percentage: a raw 12500 gives
    // percent 12.5, but 12500 is what is passed here.
    out->blocks[k].level = qor_governor_level(f.value);
  }
  return 0;
}

// A log larger than this is not a log but a driver fault.
static const uint32_t kMelMaxBytes = 256u << 20;

void *uwyc_mel_get_log(int fd) { return uwyc_mel_get_log_sized(fd, nullptr); }

// Asks repeatedly with a growing buffer. The first four bytes carry the buffer size in and the
// needed size out: the first round offers 8 bytes, and if the driver fails it with 5000 there, the
// next round offers 5000.
void *uwyc_mel_get_log_sized(int fd, uint32_t *received) {
  if (received) *received = 0;
  uint32_t size = 8;
  uint8_t *buf = nullptr;
  for (;;) {
    uint8_t *grown = static_cast<uint8_t *>(realloc(buf, size));
    // A failed realloc leaves the old block allocated, so the result goes to a second pointer and
    // buf can still be freed.
    if (!grown) {
      fprintf(stderr, "Out of memory in %s.\n", "uwyc_mel_get_log");
      free(buf);
      return nullptr;
    }
    buf = grown;
    // realloc keeps the previous answer and leaves the added bytes undefined, so each round starts
    // again from zeros before the size is written.
    memset(buf, 0, size);
    memcpy(buf, &size, 4);
    int r = issue(fd, NORWYN_IOCTL_QUERY_MEL, buf);
    if (r == 0) {
      if (received) *received = size;
      return buf;
    }
    // Saved before fprintf and free, which may both change it.
    int e = errno;
    uint32_t needed;
    memcpy(&needed, buf, 4);
    // Another round is worthwhile only if the driver asks for more than it was given. This makes
    // size grow strictly, so the loop ends, and the cap bounds the allocation. A failure that
    // leaves the size at 8 stops here on the first round.
    if (needed <= size || needed > kMelMaxBytes) {
      fprintf(stderr, "unexpected NORWYN_IOCTL_QUERY_MEL result %d (%d).\n", r, e);
      free(buf);
      errno = e;
      return nullptr;
    }
    size = needed;
  }
}

void uwyc_mel_free_log(void *log) { free(log); }

// The third argument of add_event is the event type: 1 ECC, 2 erase failure, 3 program failure, 4
// init failure, 5 user failure, 6 FPGA upset. It tells how the payload is laid out, so type and
// payload must change together.
int uwyc_mel_add_ecc_event(int fd, uint32_t leb, const uint8_t counts[480], const uint8_t *location,
                           uint8_t flag) {
  return add_event(fd, leb, 1, counts, 480, location, flag);
}

int uwyc_mel_add_erase_failure(int fd, uint32_t leb, const uint8_t mask[60], const uint8_t *location,
                               uint8_t flag) {
  return add_event(fd, leb, 2, mask, 60, location, flag);
}

int uwyc_mel_add_program_failure(int fd, uint32_t leb, const uint8_t mask[60], const uint8_t *location,
                                 uint8_t flag) {
  return add_event(fd, leb, 3, mask, 60, location, flag);
}

int uwyc_mel_add_init_failure_at(int fd, uint32_t first, const uint32_t *words, unsigned count,
                                 const uint8_t *location, uint8_t flag) {
  uint32_t w[6] = {0, 0, 0, 0, 0, 0};
  // Null words or a short count leave the remaining entries 0, and entries past the sixth are
  // dropped: a count of 8 sends the first 6.
  for (unsigned i = 0; words && i < count && i < 6; ++i) w[i] = words[i];
  return add_event(fd, first, 4, w, sizeof w, location, flag);
}

// value takes the first word of the event, where the ECC, erase and program events put the LEB.
// The table is 480 entries of 2 bytes, hence 960.
int uwyc_mel_add_user_failure(int fd, const char tool[8], const char reason[8], uint16_t value,
                              const uint16_t table[480], const uint8_t *location, uint8_t flag) {
  return add_event(fd, value, 5, table, 960, location, flag, tool, reason);
}

int uwyc_mel_add_user_failure_dev(uwyc_control_device *dev, const char tool[8], const char reason[8],
                                  uint16_t value, const uint8_t mask[60], const uint8_t *location, uint8_t flag) {
  if (!dev) {
    errno = EINVAL;
    return -1;
  }
  uint16_t table[480];
  // Expands the mask, lowest bit first, into one entry per bit: entry 10 looks at bit 2 of
  // mask[1]. A set bit stores value and a clear one 0xFFFF.
  for (int i = 0; i < 480; ++i) table[i] = (mask[i / 8] >> (i % 8)) & 1 ? value : 0xFFFF;
  return uwyc_mel_add_user_failure(dev->fd, tool, reason, value, table, location, flag);
}

int uwyc_mel_add_fpga_upset(int fd, uint32_t time_lo, uint32_t time_hi, uint32_t sbeu, uint32_t sbeu_fatal,
                            uint32_t mbeu, const uint8_t *location, uint8_t flag) {
  uint32_t w[5] = {time_lo, time_hi, sbeu, sbeu_fatal, mbeu};
  return add_event(fd, 0, 6, w, sizeof w, location, flag);
}

// The channel borrows dev and counts as one reference on it until uwyc_channel_close, so dev has
// to outlive the channel.
uwyc_channel *uwyc_channel_open(uwyc_control_device *dev, uint32_t channel) {
  if (!dev) {
    errno = EINVAL;
    return nullptr;
  }
  auto *ch = new (std::nothrow) uwyc_channel;
  if (!ch) {
    errno = ENOMEM;
    return nullptr;
  }
  dev->refcount++;
  norwyn_ioctl_channel_geometry_t geom;
  memset(&geom, 0, sizeof geom);
  if (uwyc_get_channel_geometry(dev->fd, channel, &geom) != 0) {
    int saved = errno;
    // The reference was taken before the geometry request, so this path has to give it back or the
    // count would stay one too high.
    dev->refcount--;
    delete ch;
    errno = saved;
    return nullptr;
  }
  ch->dev = dev;
  ch->channel = channel;
  memcpy(ch->geometry, reinterpret_cast<const uint8_t *>(&geom) + 8, sizeof ch->geometry);
  return ch;
}

// Drops the reference taken at open and frees the channel; the control device itself stays open.
// Null is accepted and does nothing.
int uwyc_channel_close(uwyc_channel *ch) {
  if (!ch) return 0;
  if (ch->dev) ch->dev->refcount--;
  delete ch;
  return 0;
}

int uwyc_channel_get_leb_state(uwyc_channel *ch, uint32_t first, uint32_t count) {
  return uwyc_get_leb_state(ch->dev->fd, ch->channel, first, count);
}

int uwyc_channel_get_leb_info(uwyc_channel *ch, uint32_t leb, uint8_t *good) {
  norwyn_ioctl_leb_info_t rec;
  int r = uwyc_get_leb_info(ch->dev->fd, ch->channel, leb, &rec);
  // A map_state of 0 counts as good and is reported as 1; any other value gives 0.
  if (r == 0 && good) *good = rec.map_state == 0;
  return r;
}

int uwyc_channel_lock(uwyc_channel *ch) {
  // The driver gets the address of a copy, so nothing it writes back can change the channel number
  // kept in the handle.
  uint32_t channel = ch->channel;
  return issue(ch->dev->fd, NORWYN_IOCTL_CHANNEL_LOCK, &channel);
}

int uwyc_channel_unlock(uwyc_channel *ch) {
  uint32_t channel = ch->channel;
  return issue(ch->dev->fd, NORWYN_IOCTL_CHANNEL_UNLOCK, &channel);
}

// The channel only supplies the descriptor; its number is not part of the request.
int uwyc_lebmap_release(uwyc_channel *ch) { return uwyc_lebmap_hold(ch->dev->fd, 0); }

int uwyc_config_enum_size(int fd, uint32_t *count, uint32_t *names_length) {
  norwyn_ioctl_config_size_t rec = {0, 0};
  int r = issue(fd, NORWYN_IOCTL_CONFIG_ENUM_SIZE, &rec);
  if (r == 0) {
    if (count) *count = rec.count;
    if (names_length) *names_length = rec.buffer_size;
  }
  return r;
}

// The driver fills a temporary buffer and the caller's list is changed only on success. Running
// out of memory gives -12 here, not -1.
int uwyc_config_enumerate(int fd, norwyn_ioctl_config_names_t *list) {
  uint32_t length = list->buffer_size;
  // Widened before the addition so that, where size_t is 64 bits, a length near the 32-bit limit
  // cannot wrap to a small allocation.
  size_t total = (size_t)length + sizeof(norwyn_ioctl_config_names_t);
  auto *tmp = static_cast<uint8_t *>(calloc(1, total));
  if (!tmp) return -12;
  memcpy(tmp, &length, 4);
  int r = issue(fd, NORWYN_IOCTL_CONFIG_ENUMERATE, tmp);
  int saved = errno;
  if (r == 0) {
    uint32_t answered;
    memcpy(&answered, tmp, 4);
    // The driver may announce more than it was offered: an answer of 600 for a length of 500 is
    // cut to 500, the extent of both buffers.
    if (answered > length) answered = length;
    list->buffer_size = answered;
    memcpy(reinterpret_cast<uint8_t *>(list) + sizeof *list, tmp + sizeof *list, answered);
  }
  free(tmp);
  errno = saved;
  return r;
}

int uwyc_config_get(int fd, norwyn_ioctl_config_param_t *param) {
  return issue(fd, NORWYN_IOCTL_CONFIG_GET, param);
}

// Takes the sizes, then the name list, then one uwyc_config_get per name. *out is set only when
// all of it worked, so after a failure it is null and there is nothing to free.
int uwyc_config_get_all(int fd, norwyn_ioctl_config_param_t **out, uint32_t *count_out) {
  *out = nullptr;
  if (count_out) *count_out = 0;
  uint32_t count = 0, length = 0;
  int r = uwyc_config_enum_size(fd, &count, &length);
  if (r != 0) return r;
  size_t total = sizeof(norwyn_ioctl_config_names_t) + length;
  auto *names = static_cast<norwyn_ioctl_config_names_t *>(calloc(1, total + 1));
  if (!names) return -1;
  names->buffer_size = length;
  r = uwyc_config_enumerate(fd, names);
  if (r != 0) {
    free(names);
    return r;
  }
  // calloc may return null for zero elements, which would look like a lack of memory, so an empty
  // list still gets one record.
  auto *params = static_cast<norwyn_ioctl_config_param_t *>(calloc(count ? count : 1, sizeof(norwyn_ioctl_config_param_t)));
  if (!params) {
    free(names);
    return -1;
  }
  const char *p = reinterpret_cast<const char *>(names + 1);
  const char *end = p + names->buffer_size;
  uint32_t got = 0;
  // got < count guards the record array and p < end the text. With names "a", "", "b" the empty
  // one is stepped over and does not use up a record.
  while (got < count && p < end) {
    size_t n = strnlen(p, (size_t)(end - p));
    if (n == 0) {
      ++p;
      continue;
    }
    snprintf(params[got].name, sizeof params[got].name, "%.*s", (int)n, p);
    r = uwyc_config_get(fd, &params[got]);
    if (r != 0) {
      free(names);
      free(params);
      return r;
    }
    ++got;
    // Steps over the name and its terminator. A last name without a terminator puts p one past
    // end, which ends the loop.
    p += n + 1;
  }
  free(names);
  *out = params;
  // This is the number of records filled, which is below count when the list held fewer names.
  if (count_out) *count_out = got;
  return 0;
}

int uwyc_config_set(int fd, norwyn_ioctl_config_set_t *request, uint32_t flags) {
  // The request is built in a zeroed copy, so only the name, the form and the value member that
  // the form selects reach the driver.
  auto *req = new (std::nothrow) norwyn_ioctl_config_set_t;
  if (!req) {
    errno = ENOMEM;
    return -1;
  }
  memset(req, 0, sizeof *req);
  memcpy(req->name, request->name, NORWYN_CONFIG_NAME_LEN);
  req->name[NORWYN_CONFIG_NAME_LEN - 1] = '\0';
  req->form = request->form;
  switch (request->form) {
    case NORWYN_CONFIG_TYPE_TEXT:
      memcpy(req->value.text, request->value.text, sizeof req->value.text);
      req->value.text[sizeof req->value.text - 1] = '\0';
      break;
    case NORWYN_CONFIG_TYPE_LIST:
      memcpy(&req->value.list, &request->value.list, sizeof req->value.list);
      break;
    default:
      req->value.int_value = request->value.int_value;
      break;
  }
  // A text that the module options file could not carry safely is refused
  // before anything changes when it is to be persisted.
  if ((flags & UWYC_CONFIG_PERSIST) && req->form == NORWYN_CONFIG_TYPE_TEXT &&
      !qor_modprobe_value_safe(req->value.text)) {
    delete req;
    errno = EINVAL;
    return -1;
  }
  int r;
  if (uwyc_driver_present()) {
    r = issue(fd, NORWYN_IOCTL_CONFIG_SET, req);
  } else {
    // Without a driver nothing is sent or persisted and the caller's request stays unchanged. The
    // result is 0 when quiet, else a positive EINVAL rather than -1.
    r = (flags & UWYC_CONFIG_QUIET) ? 0 : EINVAL;
    delete req;
    return r;
  }
  int saved = errno;
  // Copied back whatever the result, so the caller sees the terminated name and anything the
  // driver wrote into the record.
  memcpy(request, req, sizeof *req);
  delete req;
  if (r == 0 && (flags & UWYC_CONFIG_PERSIST)) {
    auto *param = new (std::nothrow) norwyn_ioctl_config_param_t;
    if (param) {
      memset(param, 0, sizeof *param);
      memcpy(param->name, request->name, NORWYN_CONFIG_NAME_LEN);
      // The parameter is read back to learn whether it is internal; such a parameter does not
      // trigger a rewrite of the options file. Trouble in this step does not alter the result,
      // which speaks for the set request alone.
      if (uwyc_config_get(fd, param) == 0 && param->internal == 0) uwyc_write_modprobe_options(fd);
      delete param;
    }
  }
  errno = saved;
  return r;
}

}  // extern "C"
