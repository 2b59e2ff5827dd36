// Erase-block, LEB map and event log codes, and the low-level user
// request's entry in the code table.
//
// Every handler validates the channel, erase block and page before any
// table is indexed, sizes answers in 64-bit arithmetic and bounds every
// count by the channel's erase-block count. The LEB map and the event log
// are reached through the card services (qor_card_ops); a missing service
// answers as a pipeline without a map.
#include <cerrno>

#include "kernel/core/norwyn_control.h"
#include "kernel/core/norwyn_ioctl_handlers.h"
#include "kernel/core/norwyn_ll_request.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/util/kqor_string.h"

namespace {

// Words of an EB's information row read by these codes.
constexpr uint32_t kRowDetails = 143;     // eight words
constexpr uint32_t kRowEraseCount = BRELLAN_EB_INFO_ERASE_COUNT;
constexpr uint32_t kRowFlags = 152;       // bit 0 reduced tail pages, bit 3 marked for grooming
constexpr uint32_t kMarkedBit = 0x8u;
constexpr uint32_t kMapRecordBytes = 296;
constexpr uint32_t kMapStatusByte = 164;  // 0: usable
// The most entries a count may ask for: every EB an address can name.
constexpr uint64_t kMaxEntries = 65536;

const char *name_of(norwyn_nand_device *dev) {
  if (dev->card && dev->card->device_name) return dev->card->device_name(dev);
  return norwyn_nand_get_bus_name(dev);
}

uint32_t *row_of(brellan_pipeline *pl, uint32_t eb) {
  return pl->eb_info && eb < pl->eb_info_count ? pl->eb_info + uint64_t(eb) * BRELLAN_EB_INFO_WORDS : nullptr;
}

bool has_map(brellan_pipeline *pl) { return !pl->lebmap_absent && pl->dev && pl->dev->card; }

// The pipeline of a channel number, or NULL (message and -EINVAL) when the
// number is too high.
brellan_pipeline *channel(norwyn_nand_device *dev, uint32_t ch) {
  if (ch >= dev->channel_count) {
    kqor_err("%s: Channel number too high\n", name_of(dev));
    return nullptr;
  }
  return dev->channels[ch] ? dev->channels[ch] : &dev->pipeline;
}

// A channel with a LEB map and an EB below its count, with the messages
// of the map codes.
int map_eb(norwyn_nand_device *dev, uint32_t ch, uint32_t eb, brellan_pipeline **out) {
  brellan_pipeline *pl = channel(dev, ch);
  if (!pl) return -EINVAL;
  if (!has_map(pl) || !dev->card->lebmap_record) {
    kqor_err("%s: Invalid channel - no eb map\n", name_of(dev));
    return -EINVAL;
  }
  if (eb >= pl->geom.eb_count) {
    kqor_err("%s: Invalid LEB %d passed in (%d blocks)\n", name_of(dev), int(eb), int(pl->geom.eb_count));
    return -EINVAL;
  }
  *out = pl;
  return 0;
}

// Nothing may change the map under a running log, a client or an attach.
bool map_in_use(const brellan_pipeline *pl) {
  return pl->log != nullptr || pl->device != nullptr || pl->client_device != nullptr || pl->client_kind != 0 ||
         pl->attach_count != 0;
}

// The per-EB answers of GET_LEB_ERASE_COUNT and GET_EB_DETAILS: the
// caller's 16-byte header with the EB count, then `count` entries of
// `words` words from row word `first` of each EB; entries beyond the EB
// count are zeros.
int eb_table(void *arg, norwyn_nand_device *dev, uint32_t first, uint32_t words) {
  norwyn_ioctl_leb_erase_count_t h;
  if (norwyn_copy_in(&h, arg, sizeof h)) return -EFAULT;
  brellan_pipeline *pl = channel(dev, h.channel);
  if (!pl) return -EINVAL;
  if (uint64_t(h.count) > kMaxEntries) return -EINVAL;
  const uint64_t eb_count = pl->geom.eb_count;
  const uint64_t filled = h.count < eb_count ? h.count : eb_count;
  const uint64_t entry = uint64_t(words) * 4;
  const uint64_t bytes = sizeof h + filled * entry;
  auto *out = static_cast<uint8_t *>(kqor_malloc(bytes));
  if (!out) return -ENOMEM;
  h.eb_count = uint32_t(eb_count);
  kqor_memcpy(out, &h, sizeof h);
  for (uint64_t eb = 0; eb < filled; eb++) {
    const uint32_t *row = row_of(pl, uint32_t(eb));
    if (row)
      kqor_memcpy(out + sizeof h + eb * entry, row + first, entry);
    else
      kqor_memset(out + sizeof h + eb * entry, 0, entry);
  }
  int rc = norwyn_copy_out(arg, out, bytes);
  kqor_free(out, bytes);
  // The entries past the EB count are zeros, written without a buffer of
  // their size.
  static const uint8_t zeros[4096] = {};
  uint64_t at = bytes, end = sizeof h + uint64_t(h.count) * entry;
  while (rc == 0 && at < end) {
    const uint64_t n = end - at < sizeof zeros ? end - at : sizeof zeros;
    rc = norwyn_copy_out(norwyn_user_offset(arg, at), zeros, n);
    at += n;
  }
  return rc;
}

}  // namespace

NORWYN_HANDLER(norwyn_ioctl_get_channel_geometry) {
  (void)pl;
  norwyn_ioctl_channel_geometry_t rec;
  if (norwyn_copy_in(&rec, arg, sizeof rec)) return -EFAULT;
  brellan_pipeline *ch = channel(dev, rec.channel);
  if (!ch) return -EINVAL;
  const brellan_geometry &g = ch->geom;
  norwyn_ioctl_channel_geometry_t out = {};
  out.channel = rec.channel;
  out.reserved4 = rec.reserved4;  // as sent
  norwyn_ioctl_geometry_block_t &b = out.geom;
  b.eb_count = g.eb_count;
  b.planes = g.planes;
  b.banks = g.banks;
  b.data_pads = g.data_pads;
  b.parity_pads = g.parity_pads;
  b.total_pads = g.total_pads;
  b.block_pages = g.block_pages;
  b.block_max_bytes = uint32_t(g.geom_block_max_bytes);
  b.phys_page_size = g.page_size;
  b.page_max_bytes = g.geom_page_max_bytes;
  b.default_sector_size = g.default_sector_size;
  // The format takes sector sizes in whole 512-byte units.
  b.sector_size_multiplier = 512;
  b.ecc_correctable = g.ecc_correctable;
  b.ecc_hw_correction = g.ecc_hw_correction;
  b.ecc_chunk_size = g.ecc_chunk_size;
  b.ecc_chunk_raw = g.ecc_chunk_size_raw;
  b.ecc_expected_bits = g.ecc_expected_bits;
  b.reduced_write_threshold = ch->reduced_write_threshold_percent;
  b.reserve_warning_threshold = ch->reserve_warning_threshold_percent;
  b.readonly_threshold = ch->readonly_threshold_percent;
  b.health_reserve = ch->health_reserve;
  if ((dev->flags & NORWYN_DEVICE_FLAG_MINIMAL) && dev->card && dev->card->read_register) {
    // Without a running channel the ECC setting is the controller's.
    const uint32_t v = dev->card->read_register(ch, 0x1108);
    b.ecc_correctable = v & 0xFFFFu;
    b.ecc_hw_correction = v >> 16;
  }
  out.mid_class = ch->identity_class == 1 || ch->identity_class == 2 ? ch->identity_class : 0;
  return norwyn_copy_out(arg, &out, sizeof out);
}

NORWYN_HANDLER(norwyn_ioctl_ll_request) {
  (void)pl;
  return norwyn_do_ll_request(dev, arg);
}

NORWYN_HANDLER(norwyn_ioctl_get_leb_erase_count) {
  (void)pl;
  return eb_table(arg, dev, kRowEraseCount, 1);
}

NORWYN_HANDLER(norwyn_ioctl_get_eb_details) {
  (void)pl;
  return eb_table(arg, dev, kRowDetails, 8);
}

NORWYN_HANDLER(norwyn_ioctl_get_eb_info) {
  norwyn_ioctl_eb_info_t rec;
  if (norwyn_copy_in(&rec, arg, sizeof rec)) return -EFAULT;
  norwyn_ioctl_eb_info_t out = {};
  out.eb = rec.eb;
  out.page = rec.page;
  int rc = 0;
  if (rec.eb >= pl->geom.eb_count || rec.page >= pl->geom.block_pages || pl->geom.banks == 0) {
    kqor_memset(reinterpret_cast<uint8_t *>(&out) + 4, 0xFF, sizeof out - 4);
  } else if (!dev->card || !dev->card->eb_page_info) {
    return -EOPNOTSUPP;
  } else {
    rc = dev->card->eb_page_info(pl, &out);
    if (rc) return rc;
  }
  return norwyn_copy_out(arg, &out, sizeof out);
}

NORWYN_HANDLER(norwyn_ioctl_get_eb_pages) {
  (void)dev;
  norwyn_ioctl_eb_pages_t rec;
  if (norwyn_copy_in(&rec, arg, sizeof rec)) return -EFAULT;
  if (rec.eb >= pl->geom.eb_count) return -EINVAL;
  if (!has_map(pl) || !dev->card->eb_pages) return -EINVAL;
  norwyn_ioctl_eb_pages_t out = {};
  out.eb = rec.eb;
  out.reserved12 = rec.reserved12;
  int rc = dev->card->eb_pages(pl, &out);
  if (rc) return rc;
  return norwyn_copy_out(arg, &out, sizeof out);
}

// 24 bytes go in and out, whatever the code's size says.
NORWYN_HANDLER(norwyn_ioctl_get_page_info) {
  constexpr uint32_t kBytes = 24;
  static_assert(__builtin_offsetof(norwyn_ioctl_page_info_t, page_group) + 4 == kBytes, "the bytes copied");
  norwyn_ioctl_page_info_t rec = {};
  if (norwyn_copy_in(&rec, arg, kBytes)) return -EFAULT;
  if (has_map(pl) && dev->card->page_info && rec.eb < pl->geom.eb_count) {
    int rc = dev->card->page_info(pl, &rec);
    if (rc) return rc;
  } else {
    rec.die = 0xFFFFFFFFu;
    rec.page_group = 0xFFFFFFFFu;
  }
  return norwyn_copy_out(arg, &rec, kBytes);
}

NORWYN_HANDLER(norwyn_ioctl_translate_address) {
  norwyn_ioctl_addr_xlate_t rec;
  if (norwyn_copy_in(&rec, arg, sizeof rec)) return -EFAULT;
  const uint32_t src = rec.flags & 0xFFu;
  if (src < NORWYN_XLATE_SRC_PACKET || src > NORWYN_XLATE_SRC_PHYSICAL) return -EINVAL;
  if (!has_map(pl) || !dev->card->translate_address) return -EINVAL;
  int rc = dev->card->translate_address(pl, &rec);
  if (rc) return rc;
  return norwyn_copy_out(arg, &rec, sizeof rec);
}

NORWYN_HANDLER(norwyn_ioctl_set_erase_counts) {
  norwyn_ioctl_erase_count_range_t rec;
  if (norwyn_copy_in(&rec, arg, sizeof rec)) return -EFAULT;
  // Erase counts are written back only while restoring a card's history
  // during the virtual-controller conversion.
  if (!pl->vc_conversion) return -EINVAL;
  brellan_pipeline *ch = channel(dev, rec.channel);
  if (!ch) return -EINVAL;
  const uint32_t count = ch->geom.eb_count;
  if (count == 0 || !ch->eb_info) return -EINVAL;
  const uint32_t first = rec.first == 0xFFFFu ? 0 : rec.first;
  const uint32_t last = rec.last == 0xFFFFu ? count - 1 : rec.last;
  if (first > last || last >= count) return -EINVAL;
  for (uint32_t eb = first; eb <= last; eb++) {
    if (uint32_t *row = row_of(ch, eb)) row[kRowEraseCount] = rec.erase_count;
    if (dev->card && dev->card->reset_eq_values) dev->card->reset_eq_values(ch, uint16_t(eb));
  }
  return 0;
}

NORWYN_HANDLER(norwyn_ioctl_set_eb_randomizer) {
  norwyn_ioctl_eb_randomizer_t rec;
  if (norwyn_copy_in(&rec, arg, sizeof rec)) return -EFAULT;
  if (rec.eb >= pl->geom.eb_count || !has_map(pl) || !dev->card->lebmap_set_randomizer) return -EINVAL;
  return dev->card->lebmap_set_randomizer(pl, rec.eb, rec.value);
}

NORWYN_HANDLER(norwyn_ioctl_get_eb_randomizer) {
  norwyn_ioctl_eb_randomizer_t rec;
  if (norwyn_copy_in(&rec, arg, sizeof rec)) return -EFAULT;
  if (rec.eb >= pl->geom.eb_count || !has_map(pl) || !dev->card->lebmap_get_randomizer) return -EINVAL;
  uint16_t seed = 0;
  int rc = dev->card->lebmap_get_randomizer(pl, rec.eb, &seed);
  if (rc) return rc;
  rec.value = seed;
  return norwyn_copy_out(arg, &rec, sizeof rec);
}

NORWYN_HANDLER(norwyn_ioctl_get_leb_info) {
  (void)pl;
  norwyn_ioctl_leb_info_t rec;
  if (norwyn_copy_in(&rec, arg, sizeof rec)) return -EFAULT;
  brellan_pipeline *ch = nullptr;
  int rc = map_eb(dev, rec.channel, rec.leb & 0xFFFFu, &ch);
  if (rc) return rc;
  uint8_t record[kMapRecordBytes];
  if ((rc = dev->card->lebmap_record(ch, uint16_t(rec.leb), record)) != 0) return rc;
  norwyn_ioctl_leb_info_t out = {};
  out.channel = rec.channel;
  out.leb = rec.leb;
  out.map_state = record[kMapStatusByte];
  const uint32_t *row = row_of(ch, rec.leb & 0xFFFFu);
  out.reduced_tail = row ? row[kRowFlags] & 1u : 0;
  kqor_memcpy(out.map_bytes4, record + 4, sizeof out.map_bytes4);
  kqor_memcpy(out.map_bytes68, record + 68, sizeof out.map_bytes68);
  return norwyn_copy_out(arg, &out, sizeof out);
}

NORWYN_HANDLER(norwyn_ioctl_get_leb_state) {
  (void)pl;
  norwyn_ioctl_leb_state_t rec;
  if (norwyn_copy_in(&rec, arg, sizeof rec)) return -EFAULT;
  brellan_pipeline *ch = nullptr;
  const uint32_t first = rec.first & 0xFFFFu;
  int rc = map_eb(dev, rec.channel, first, &ch);
  if (rc) return rc;
  const uint64_t end64 = uint64_t(first) + rec.count;
  const uint32_t end = end64 < ch->geom.eb_count ? uint32_t(end64) : ch->geom.eb_count;
  uint32_t usable = 0;
  uint8_t record[kMapRecordBytes];
  for (uint32_t eb = first; eb < end; eb++) {
    if ((rc = dev->card->lebmap_record(ch, uint16_t(eb), record)) != 0) return rc;
    usable += record[kMapStatusByte] == 0;
  }
  rec.usable = usable;
  return norwyn_copy_out(arg, &rec, sizeof rec);
}

NORWYN_HANDLER(norwyn_ioctl_channel_has_ebmap) {
  (void)pl;
  norwyn_ioctl_channel_query_t rec;
  if (norwyn_copy_in(&rec, arg, sizeof rec)) return -EFAULT;
  brellan_pipeline *ch = channel(dev, rec.channel);
  if (!ch) return -EINVAL;
  rec.answer = ch->lebmap_absent ? 0 : 1;
  return norwyn_copy_out(arg, &rec, sizeof rec);
}

NORWYN_HANDLER(norwyn_ioctl_get_lebmap_copy) {
  norwyn_ioctl_lebmap_copy_t rec;
  if (norwyn_copy_in(&rec, arg, sizeof rec)) return -EFAULT;
  if (rec.index > 1) return -EINVAL;
  if (!has_map(pl) || !dev->card->lebmap_copy) return -ENOENT;
  uint16_t eb = 0, page = 0;
  int rc = dev->card->lebmap_copy(pl, rec.index, &eb, &page);
  if (rc) return rc;
  rec.eb = eb;
  rec.page = page;
  return norwyn_copy_out(arg, &rec, sizeof rec);
}

NORWYN_HANDLER(norwyn_ioctl_lebmap_hold) {
  uint32_t hold = 0;
  if (norwyn_copy_in(&hold, arg, sizeof hold)) return -EFAULT;
  if (!has_map(pl) || !dev->card->lebmap_hold) return -EINVAL;
  return dev->card->lebmap_hold(pl, hold);
}

NORWYN_HANDLER(norwyn_ioctl_lebmap_persist) {
  (void)arg;
  if (!has_map(pl) || !dev->card->lebmap_persist) return -EINVAL;
  return dev->card->lebmap_persist(pl);
}

// Clearing or resetting the map under a log would let the log write over
// the map's copies or onto retired media: refused while anything is
// attached.
NORWYN_HANDLER(norwyn_ioctl_lebmap_clear) {
  (void)arg;
  if (map_in_use(pl)) return -EBUSY;
  if (!dev->card || !dev->card->lebmap_clear) return -EINVAL;
  return dev->card->lebmap_clear(pl);
}

NORWYN_HANDLER(norwyn_ioctl_mel_clear) {
  (void)arg;
  if (map_in_use(pl)) return -EBUSY;
  if (!dev->card || !dev->card->mel_clear) return -EINVAL;
  return dev->card->mel_clear(pl);
}

NORWYN_HANDLER(norwyn_ioctl_query_mel) {
  if (!has_map(pl) || !dev->card->mel_export) return -EINVAL;
  return dev->card->mel_export(pl, arg);
}

NORWYN_HANDLER(norwyn_ioctl_mel_add_event) {
  norwyn_ioctl_mel_event_t ev;
  if (norwyn_copy_in(&ev, arg, sizeof ev)) return -EFAULT;
  if (!has_map(pl) || !dev->card->mel_add_event) return -EINVAL;
  if (ev.eb >= pl->geom.eb_count) {
    kqor_err("ecc event: Invalid LEB %d passed in (%d blocks)\n", int(ev.eb), int(pl->geom.eb_count));
    return -EINVAL;
  }
  return dev->card->mel_add_event(pl, &ev);
}

NORWYN_HANDLER(norwyn_ioctl_mel_write) {
  if (!has_map(pl) || !dev->card->mel_replace) return -EINVAL;
  auto *image = static_cast<uint8_t *>(kqor_malloc(NORWYN_MEL_IMAGE_SIZE));
  if (!image) return -ENOMEM;
  int rc = norwyn_copy_in(image, arg, NORWYN_MEL_IMAGE_SIZE);
  if (rc == 0) rc = dev->card->mel_replace(pl, image);
  kqor_free(image, NORWYN_MEL_IMAGE_SIZE);
  return rc;
}

int norwyn_mark_eb(brellan_pipeline *pl, void *arg) {
  uint16_t eb = 0;
  if (norwyn_copy_in(&eb, arg, sizeof eb)) return -EFAULT;
  if (eb >= pl->geom.eb_count) return -EINVAL;
  // Without a client to schedule the EB for grooming, the mark waits in
  // the EB's row until one attaches.
  if (uint32_t *row = row_of(pl, eb)) __atomic_fetch_or(&row[kRowFlags], kMarkedBit, __ATOMIC_SEQ_CST);
  return -ENOTTY;
}

int norwyn_mark_current_eb(brellan_pipeline *pl, void *arg) {
  const uint16_t eb = pl->marked_eb;
  if (eb == 0xFFFFu || eb >= pl->geom.eb_count) return -EINVAL;
  if (uint32_t *row = row_of(pl, eb)) __atomic_fetch_or(&row[kRowFlags], kMarkedBit, __ATOMIC_SEQ_CST);
  (void)arg;
  return -ENOTTY;
}

int norwyn_get_marked_eb(brellan_pipeline *pl, void *arg) {
  const uint16_t eb = pl->marked_eb;
  return norwyn_copy_out(arg, &eb, sizeof eb);
}

NORWYN_HANDLER(norwyn_ioctl_mark_eb) {
  (void)dev;
  return norwyn_mark_eb(pl, arg);
}
NORWYN_HANDLER(norwyn_ioctl_mark_current_eb) {
  (void)dev;
  return norwyn_mark_current_eb(pl, arg);
}
NORWYN_HANDLER(norwyn_ioctl_get_marked_eb) {
  (void)dev;
  return norwyn_get_marked_eb(pl, arg);
}
