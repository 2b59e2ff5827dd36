// In-process model cards for the handle tests.
#include "card_double.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "lib/qor/qor_port.h"

namespace card {

namespace {

// Layers canned per-card answers over the driver double and installs itself as the port's
// operations, so the library's opens, closes and requests arrive here first. A descriptor opened
// here is remembered with its card number, and later requests on it use that number to reach the
// card's model. A request is counted, then checked against injected failures, then answered from
// the model, and otherwise passed to the driver double. fill_default_card loads one card's model
// with a consistent set of records.
int p_open(void *ctx, const char *path, int) { return static_cast<double_driver *>(ctx)->open(path); }
int p_close(void *ctx, int fd) { return static_cast<double_driver *>(ctx)->close(fd); }
int p_ioctl(void *ctx, int fd, uint32_t code, void *arg) {
  return static_cast<double_driver *>(ctx)->ioctl(fd, code, arg);
}
pid_t p_pid(void *) { return getpid(); }

// Sets errno and returns -1, so a handler can end with one return that looks like a failed system
// call.
int fail(int e) {
  errno = e;
  return -1;
}

// Copies through memcpy because the records are filled at raw byte offsets; the value lands in
// host byte order.
void put32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }

}  // namespace

// The length is fixed at 16, so zero bytes inside a key are kept and don't cut it short. The
// caller must supply 16 readable bytes.
std::string key_of(const uint8_t *bytes) { return std::string(reinterpret_cast<const char *>(bytes), 16); }

// The member drv_ is built before this body runs and installs its own operations. The install at
// the end replaces them, which is what routes requests through this object first.
double_driver::double_driver(unsigned cards) {
  for (unsigned i = 0; i < cards; ++i) {
    drv_.add(i);
    // Creates an empty model. ioctl answers from a model only for numbers present in this map.
    cards_[i];
  }
  qor_port_ops_t ops = {};
  ops.ctx = this;
  ops.dev_open = p_open;
  ops.dev_close = p_close;
  ops.dev_ioctl = p_ioctl;
  ops.get_pid = p_pid;
  qor_port_install(&ops);
}

double_driver::~double_driver() = default;  // the driver double restores the seam

// Looks up without inserting, so asking about a code that was never sent gives 0 and leaves the
// table unchanged. Requests that met an injected failure are included, since ioctl counts before
// it checks for one.
unsigned double_driver::count(unsigned n, uint32_t code) const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  auto it = counts_.find({n, code});
  return it == counts_.end() ? 0 : it->second;
}

// Builds the whole answer record for one selector: byte0 at offset 0, value at 16, low at 20, high
// at 22, zeros elsewhere. A second call for the same selector replaces the first.
void double_driver::setpoint(unsigned n, uint32_t selector, uint16_t low, uint16_t high, uint8_t byte0,
                             uint16_t value) {
  norwyn_ioctl_setpoint_t r;
  memset(&r, 0, sizeof r);
  uint8_t *b = reinterpret_cast<uint8_t *>(&r);
  b[0] = byte0;
  memcpy(b + 16, &value, 2);
  memcpy(b + 20, &low, 2);
  memcpy(b + 22, &high, 2);
  cards_[n].setpoints[selector].assign(b, b + sizeof r);
}

// The driver double decides whether the open succeeds and picks the descriptor; only a successful
// open is entered in fds_.
int double_driver::open(const char *path) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  int fd = drv_.open(path);
  if (fd >= 0) {
    std::string p = path;
    // The prefix is 8 characters long, so a path ending in "/dev/wyc12" leaves "12" to parse. The
    // driver double has already refused paths with no number or with trailing characters.
    fds_[fd] = (unsigned)strtoul(p.c_str() + p.rfind("/dev/wyc") + 8, nullptr, 10);
  }
  return fd;
}

// Erasing an unknown descriptor does nothing here; the driver double then records the violation
// and answers EBADF.
int double_driver::close(int fd) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  fds_.erase(fd);
  return drv_.close(fd);
}

int double_driver::ioctl(int fd, uint32_t code, void *arg) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  auto f = fds_.find(fd);
  // A descriptor unknown here still goes to the driver double, so that its violation is recorded
  // there.
  if (f == fds_.end() || !cards_.count(f->second)) return drv_.ioctl(fd, code, arg);
  unsigned n = f->second;
  ++counts_[{n, code}];
  fake::device *dev = nullptr;
  // When no device can be had for this number, the driver double gives the answer; for a card gone
  // from its table that is ENODEV.
  try {
    dev = &drv_.dev(n);
  } catch (...) {
    return drv_.ioctl(fd, code, arg);
  }
  // Checked before any canned answer, which would otherwise hide the injected failure. Requests
  // that end in this function don't appear in the driver double's call list; count() is the place
  // to look for them.
  auto inj = dev->fail.find(code);
  if (inj != dev->fail.end()) return fail(inj->second);
  model &m = cards_[n];
  uint8_t *b = static_cast<uint8_t *>(arg);
  switch (code) {
    // The first byte of the request selects the answer, and the answer then overwrites that byte
    // too. A selector without an entry goes on to the canned answers below.
    case NORWYN_IOCTL_SETPOINT: {
      auto it = m.setpoints.find(b[0]);
      if (it == m.setpoints.end()) break;
      memcpy(b, it->second.data(), it->second.size());
      return 0;
    }
    case NORWYN_IOCTL_GET_LEB_ERASE_COUNT: {
      auto *h = static_cast<norwyn_ioctl_leb_erase_count_t *>(arg);
      uint32_t want = h->count;
      h->eb_count = m.reported_blocks;
      uint32_t *out = reinterpret_cast<uint32_t *>(h + 1);  // past the 16-byte header
      // The caller's buffer must hold the number of words it asked for after the header. With 64
      // blocks reported and counts 100 to 163, a request for 100 words gets those 64 counts and
      // then 36 zeros.
      for (uint32_t i = 0; i < want; ++i) out[i] = i < m.erase_counts.size() && i < m.reported_blocks ? m.erase_counts[i] : 0;
      return 0;
    }
    case NORWYN_IOCTL_GET_LEB_INFO: {
      auto *r = static_cast<norwyn_ioctl_leb_info_t *>(arg);
      auto it = m.lebs.find(r->leb);
      if (it == m.lebs.end()) return fail(EINVAL);
      r->map_state = it->second.state;
      r->reduced_tail = it->second.retired;
      // Sixteen words, so bytes 16 to 79 of the record are overwritten.
      memcpy(b + 16, it->second.pad_words, sizeof it->second.pad_words);
      return 0;
    }
    // The key is the first 16 bytes of the request and the image is written from byte 24 on. A key
    // without an image answers ENOENT.
    case NORWYN_IOCTL_MID_QUERY: {
      auto it = m.images.find(key_of(b));
      if (it == m.images.end()) return fail(ENOENT);
      memcpy(b + 24, &it->second, sizeof it->second);
      return 0;
    }
    case NORWYN_IOCTL_VSU_LOOKUP: {
      if (m.vsu_lookup_errno) return fail(m.vsu_lookup_errno);
      auto *r = static_cast<norwyn_ioctl_vsu_lookup_t *>(arg);
      // mode 0 the first unit; otherwise the unit whose end follows the cursor.
      size_t index = r->mode == 0 ? 0 : (size_t)r->cursor;
      // With ids {5, 9}, mode 0 returns 5 and cursor 1, the next request returns 9 and cursor 2,
      // and the one after that ends the walk with ENOENT.
      if (index >= m.vsu_ids.size()) return fail(ENOENT);
      r->id = m.vsu_ids[index];
      r->cursor = index + 1;
      return 0;
    }
    default: break;
  }
  auto it = m.answers.find(code);
  if (it != m.answers.end()) {
    // Bounded by the record size encoded in the request code, so a longer answer can't run past
    // the caller's record. A shorter one leaves the remaining bytes as sent.
    size_t size = std::min<size_t>(it->second.size(), NORWYN_IOC_SIZE(code));
    memcpy(arg, it->second.data(), size);
    return 0;
  }
  return drv_.ioctl(fd, code, arg);
}

// Card n must already exist in the driver double. Answers replace earlier ones, but the parameter
// is appended, so a second call for the same card lists it twice.
void fill_default_card(double_driver &d, unsigned n, const std::string &serial,
                       const std::string &adapter_serial) {
  fake::device &dev = d.drv().dev(n);
  fake::param p;
  p.name = "QOR_PREALLOCATE_MEMORY";
  p.type = NORWYN_CONFIG_TYPE_TEXT;
  dev.params.push_back(p);
  // An event log with its header and no entities.
  dev.mel.assign(165, 0);
  // The first byte carries the log's own length, 165, matching the size assigned above.
  dev.mel[0] = 165;

  norwyn_ioctl_device_info_t info;
  memset(&info, 0, sizeof info);
  snprintf(info.device_name, sizeof info.device_name, "wyc%u", n);
  snprintf(info.serial_number, sizeof info.serial_number, "%s", serial.c_str());
  snprintf(info.bus_name, sizeof info.bus_name, "label-%u", n);
  info.hardware_class = 2;
  uint8_t *ib = reinterpret_cast<uint8_t *>(&info);
  put32(ib + 568, 2);  // adapter type: upper and lower
  put32(ib + 572, n);  // port
  ib[584] = 1;
  ib[586] = 1;
  ib[587] = 1;
  put32(ib + 588, 25000);
  ib[592] = 1;
  info.powercut_flush_supported = 1;
  info.is_master = 1;
  info.controller_count = 1;
  d.answer(n, NORWYN_IOCTL_GET_DEVICE_INFO, info);

  norwyn_ioctl_pcie_errors_t pe;
  memset(&pe, 0, sizeof pe);
  pe.port_found = 1;
  d.answer(n, NORWYN_IOCTL_GET_PCIE_ERRORS, pe);

  norwyn_ioctl_fw_versions_t fw = {0x70040Du, 109322, 0x70040Du, 0x700800u, 109322, 0};
  d.answer(n, NORWYN_IOCTL_GET_FW_VERSIONS, fw);
  norwyn_ioctl_unactivated_versions_t ua = {0x70040Du, 109322, {0, 0}};
  d.answer(n, NORWYN_IOCTL_GET_UNACTIVATED_VERSIONS, ua);

  norwyn_ioctl_channel_geometry_t g;
  memset(&g, 0, sizeof g);
  // Replaces the driver double's built-in geometry of 1024 blocks. The 64 here must agree with the
  // LEB counts, the erase counts and the reported blocks set further down.
  g.geom.eb_count = 64;
  g.geom.planes = 2;
  g.geom.banks = 2;
  g.geom.data_pads = 4;
  g.geom.parity_pads = 1;
  g.geom.total_pads = 5;
  g.geom.block_pages = 256;
  g.geom.block_max_bytes = 4194304;
  g.geom.block_max_raw = 4456448;
  g.geom.phys_page_size = 16384;
  g.geom.page_oob_size = 1216;
  g.geom.page_max_bytes = 16384;
  g.geom.page_max_raw = 17600;
  g.geom.sector_overhead = 16;
  g.geom.default_sector_size = 512;
  g.geom.ecc_correctable = 40;
  g.geom.ecc_hw_correction = 40;
  g.geom.ecc_chunk_size = 1024;
  g.geom.ecc_chunk_raw = 1094;
  g.geom.ecc_expected_bits = 8;
  g.geom.reduced_write_threshold = 500;
  g.geom.reserve_warning_threshold = 1000;
  g.geom.readonly_threshold = 200;
  g.geom.health_reserve = 1000;
  d.answer(n, NORWYN_IOCTL_GET_CHANNEL_GEOMETRY, g);

  norwyn_ioctl_format_info_t fi;
  memset(&fi, 0, sizeof fi);
  fi.version = 1;
  fi.fast_rescan = 1;
  fi.format_kind = 1;
  for (int i = 0; i < 16; ++i) fi.volume_id[i] = (uint8_t)(0x10 + i);
  fi.sector_size = 512;
  fi.capacity_sectors = 300000;
  d.answer(n, NORWYN_IOCTL_GET_FORMAT_INFO, fi);
  norwyn_ioctl_format_capacity_t fc;
  memset(&fc, 0, sizeof fc);
  fc.capacity = 400000;
  fc.flags = 1;
  fc.health = 97;
  d.answer(n, NORWYN_IOCTL_GET_FORMAT_CAPACITY, fc);
  norwyn_ioctl_capacity_t cap;
  memset(&cap, 0, sizeof cap);
  cap.default_format_bytes = 1000000000ull;
  d.answer(n, NORWYN_IOCTL_GET_CAPACITY, cap);

  norwyn_ioctl_sensors_t s;
  memset(&s, 0, sizeof s);
  // Readings sit in the upper ten bits of a 16-bit word: 646 becomes 41344. The limits passed to
  // setpoint below use the same shift, except for selector 16, whose 25000 is stored unshifted.
  s.reg510[0] = 646 << 6;
  s.reg510[1] = 660 << 6;
  s.reg514 = 341 << 6;
  s.reg55c[0] = 330 << 6;
  s.reg55c[1] = 350 << 6;
  s.reg518 = 614 << 6;
  s.reg560[0] = 600 << 6;
  s.reg560[1] = 620 << 6;
  s.board_voltage = 12000;
  s.nand_temp_limit = 78;
  s.nand_temp = 60;
  s.nand_temp_release = 70;
  s.core_temp_limit = 90;
  s.core_temp_release = 85;
  d.answer(n, NORWYN_IOCTL_GET_SENSORS, s);
  d.setpoint(n, 0, 0, 0);
  d.setpoint(n, 1, 600 << 6, 760 << 6);
  d.setpoint(n, 2, 300 << 6, 380 << 6);
  d.setpoint(n, 4, 580 << 6, 650 << 6);
  d.setpoint(n, 8, 700 << 6, 780 << 6);
  d.setpoint(n, 16, 0, 25000);

  norwyn_ioctl_pcie_link_t link;
  memset(&link, 0, sizeof link);
  link.card.cur_speed = 2;
  link.card.cur_width = 4;
  link.card.slot_power_mw = 25000;
  link.port_found = 1;
  link.port.cur_speed = 2;
  link.port.cur_width = 4;
  link.port.slot_power_mw = 25000;
  d.answer(n, NORWYN_IOCTL_GET_PCIE_LINK, link);

  norwyn_ioctl_smp_versions_t smp;
  memset(&smp, 0, sizeof smp);
  uint8_t *sb = reinterpret_cast<uint8_t *>(&smp);
  sb[0] = sb[1] = 1;
  const uint8_t v[16] = {4, 3, 2, 1, 8, 7, 6, 5, 4, 3, 2, 1, 8, 7, 6, 5};
  memcpy(sb + 2, v, 16);
  d.answer(n, NORWYN_IOCTL_GET_SMP_VERSIONS, smp);

  norwyn_ioctl_state_t st;
  memset(&st, 0, sizeof st);
  st.client_state = 1;
  d.answer(n, NORWYN_IOCTL_GET_STATE, st);
  norwyn_ioctl_timestamps_t ts = {1700000000ull, 1700001000ull};
  d.answer(n, NORWYN_IOCTL_GET_TIMESTAMPS, ts);
  norwyn_ioctl_usage_stats_t us;
  memset(&us, 0, sizeof us);
  us.phys_bytes_written = 5000000000000ull;
  us.mem_current = 1 << 20;
  us.rated_lifespan_days = 1825;
  d.answer(n, NORWYN_IOCTL_GET_USAGE_STATS, us);
  norwyn_ioctl_nand_id_t nid;
  memset(&nid, 0, sizeof nid);
  nid.manufacturer_id = 0x2C;
  nid.device_id = 0x64;
  d.answer(n, NORWYN_IOCTL_GET_NAND_ID, nid);
  norwyn_ioctl_lifetime_ext_t le;
  memset(&le, 0, sizeof le);
  le.u.get.active = 1;
  d.answer(n, NORWYN_IOCTL_GET_LIFETIME_EXT, le);
  norwyn_ioctl_leb_counts_t lc;
  memset(&lc, 0, sizeof lc);
  // Card 0 is "qorhvla" and card 1 "qorhvlb"; the suffix stays a letter only for n below 26.
  snprintf(lc.client_name, sizeof lc.client_name, "qorhvl%c", 'a' + n);
  lc.eb_count = 64;
  lc.first_leb = 2;
  lc.leb_count = 60;
  lc.word52 = 0;
  lc.word56 = 2;
  d.answer(n, NORWYN_IOCTL_GET_LEB_COUNTS, lc);

  model &m = d.card(n);
  // Cleared first, so filling the card again doesn't leave 128 counts behind.
  m.erase_counts.clear();
  for (uint32_t i = 0; i < 64; ++i) m.erase_counts.push_back(100 + i);
  m.reported_blocks = 64;
  for (uint32_t i = 0; i < 64; ++i) {
    leb_info l;
    // LEB 5 alone has map state 1 and LEB 7 alone is retired, so a reader that mixes up the two
    // fields or the index shows it.
    l.state = i == 5 ? 1 : 0;
    l.retired = i == 7;
    for (int w = 0; w < 4; ++w) l.pad_words[w] = 0x1F;
    m.lebs[i] = l;
  }

  norwyn_ioctl_board_info_t bi;
  memset(&bi, 0, sizeof bi);
  for (int i = 0; i < 16; ++i) {
    // Adding n makes the keys differ between neighbouring cards: key_a starts at 0xA0 on card 0
    // and at 0xA1 on card 1.
    bi.key_a[i] = (uint8_t)(0xA0 + i + n);
    bi.key_b[i] = (uint8_t)(0xB0 + i + n);
  }
  d.answer(n, NORWYN_IOCTL_GET_BOARD_INFO, bi);
  tlv_image img;
  tlv_image_init(&img);
  uint16_t *u = &img.used;
  // Each block is opened, filled and sealed before the next is opened, and the image's used count
  // is passed along to every step.
  uint8_t *blk = tlv_block_open(&img, 1);
  tlv_add_string(u, blk, 1, "Model Card 1600");
  tlv_add_string(u, blk, 2, "MC1600");
  tlv_add_string(u, blk, 4, "AB-12345_C");
  tlv_add_string(u, blk, 10, ("Q" + serial).c_str());
  tlv_block_seal(u, blk);
  blk = tlv_block_open(&img, 2);
  // For serial "X1" and no board serial this stores "AX1", while block 1 above holds "QX1". Cards
  // given the same adapter_serial share this string.
  tlv_add_string(u, blk, 1, (adapter_serial.empty() ? "A" + serial : adapter_serial).c_str());
  tlv_add_string(u, blk, 2, "Model Board");
  tlv_add_u16(u, blk, 3, 3);
  tlv_add_u32(u, blk, 6, 1000);
  tlv_add_u8(u, blk, 7, 1);
  tlv_add_flag(u, blk, 9, 1);
  tlv_block_seal(u, blk);
  blk = tlv_block_open(&img, 3);
  tlv_add_u32(u, blk, 1, 1600);
  tlv_add_u32(u, blk, 2, 512);
  tlv_add_u32(u, blk, 3, 4000);
  tlv_add_flag(u, blk, 6, 1);
  tlv_add_flag(u, blk, 7, 0);
  tlv_add_flag(u, blk, 8, 1);
  tlv_add_u8(u, blk, 15, 0x0F);
  tlv_add_u8(u, blk, 24, 1);
  tlv_block_seal(u, blk);
  tlv_image_append_zero(&img);
  // Both keys lead to the same image, so an identity query succeeds with either one.
  m.images[key_of(bi.key_a)] = img;
  m.images[key_of(bi.key_b)] = img;
}

}  // namespace card
