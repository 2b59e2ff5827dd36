// A test double of a nand device and the storage layer around it: a card
// whose registers, identity and NV data live in the double, registered as
// /dev/wyc<N> under a private root directory.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kernel/brellan/card/brellan_pipeline_state.h"
#include "kernel/core/kqor_info.h"
#include "kernel/core/norwyn_control.h"
#include "kernel/core/norwyn_ioctl.h"
#include "kernel/core/qor_config.h"
#include "kernel/port/shim/kqor_config.h"
#include "platform/klog.h"

// The ops below get no pointer to this struct; those that need state find it from the device
// pointer through fake_cards(). A test sets the plain fields to choose answers and reads the
// counters to learn which ops ran.
struct fake_card {
  norwyn_nand_device dev;
  // Keyed by register offset. An offset with no entry reads as 0xCAFECAFE, so a test must enter a
  // 0 explicitly if it wants to read one.
  std::map<uint32_t, uint32_t> regs;
  int mid_result = 0;
  int mid_reads = 0;
  int vc_calls = 0;
  int reload_calls = 0;
  int restart_calls = 0;
  bool nv_present = true;
  qor_nv_format_info format{};
  uint64_t usage[8] = {};
  uint32_t beacon_state = 1;
};

// The double that owns a device.
inline std::map<const norwyn_nand_device *, fake_card *> &fake_cards() {
  // A local static of an inline function is one object for the whole program, so test files that
  // include this header share the same map.
  static std::map<const norwyn_nand_device *, fake_card *> cards;
  return cards;
}
// at() throws for a device that is not in the map, so add_card must enter the device before an op
// can run on it.
inline fake_card *card_of(const norwyn_nand_device *dev) { return fake_cards().at(dev); }

namespace fake_ops {
// Fills the identity but, like the card's filler, leaves the last six
// bytes of the record as they were.
inline int get_pci_info(norwyn_nand_device *, norwyn_ioctl_pci_info_t *rec) {
  rec->bus = 5;
  rec->device = 0;
  rec->function = 0;
  rec->slot = 3;
  rec->vendor_id = 0x1aed;
  rec->device_id = 0x3002;
  rec->subsystem_vendor_id = 0x1aed;
  rec->subsystem_device_id = 0x2001;
  rec->domain = 0;
  return 0;
}
inline void get_bar(norwyn_nand_device *, int bar, uint64_t *start, uint64_t *len) {
  *start = bar == 0 ? 0xfe000000ull : 0;
  *len = bar == 0 ? 0x100000ull : 0;
}
inline uint32_t read_register(brellan_pipeline *pl, uint32_t off) {
  auto &regs = card_of(pl->dev)->regs;
  auto it = regs.find(off);
  return it == regs.end() ? 0xCAFECAFEu : it->second;
}
inline int mid_read_cached(brellan_pipeline *pl, const uint8_t key[16], uint8_t *image) {
  fake_card *c = card_of(pl->dev);
  ++c->mid_reads;
  // The whole image repeats the first key byte, so a caller can check from its two ends that the
  // key arrived and the full length came back. It is filled even when mid_result reports an error.
  memset(image, key[0], NORWYN_MID_IMAGE_SIZE);
  return c->mid_result;
}
inline int mid_write(brellan_pipeline *, const norwyn_ioctl_mid_request_t *, uint8_t *work) {
  // Accepts the buffer only if bytes 0, 1 and 8 hold 0, 4 and 0xFF, so a result of 0 also vouches
  // for what the caller put there.
  return work[0] == 0 && work[1] == 4 && work[8] == 0xFF ? 0 : -EINVAL;
}
inline int configure_vc(brellan_pipeline *pl, int, uint16_t) {
  ++card_of(pl->dev)->vc_calls;
  return 0;
}
inline int midprom_load_all(brellan_pipeline *pl, norwyn_nand_device *) {
  ++card_of(pl->dev)->reload_calls;
  return 0;
}
inline int restart_channel(brellan_pipeline *pl) {
  ++card_of(pl->dev)->restart_calls;
  return 0;
}
inline int nv_get_format_info(norwyn_nand_device *dev, qor_nv_format_info *out) {
  fake_card *c = card_of(dev);
  // Fails before touching the output, so a caller that wants defined bytes after a failure has to
  // clear them itself.
  if (!c->nv_present) return -1;
  *out = c->format;
  return 0;
}
inline int nv_get_usage(norwyn_nand_device *dev, uint64_t out[8]) {
  fake_card *c = card_of(dev);
  if (!c->nv_present) return -1;
  // The size comes from the field because out is really a pointer, despite its array notation.
  memcpy(out, c->usage, sizeof c->usage);
  return 0;
}
inline void powercut(brellan_pipeline *, uint8_t *s, uint8_t *e) {
  *s = 1;
  *e = 1;
}
inline int board_beacon(norwyn_nand_device *dev, uint32_t *req) {
  fake_card *c = card_of(dev);
  // 2 is a query answered in place: 1 if the state is 2, otherwise 0. Other values are settings: 1
  // stores state 2, anything else stores state 1.
  if (*req == 2)
    *req = c->beacon_state == 2 ? 1 : 0;
  else
    c->beacon_state = *req == 1 ? 2 : 1;
  return 0;
}
}  // namespace fake_ops

// The entries are positional and must follow the member order of qor_card_ops. The twelfth is left
// null on purpose, and members past the last entry are null too.
inline const qor_card_ops fake_card_ops = {
    fake_ops::get_pci_info,     fake_ops::get_bar,        fake_ops::read_register,
    fake_ops::mid_read_cached,  fake_ops::mid_write,      fake_ops::configure_vc,
    fake_ops::midprom_load_all, fake_ops::restart_channel, fake_ops::nv_get_format_info,
    fake_ops::nv_get_usage,     fake_ops::powercut,       nullptr,
    fake_ops::board_beacon,
};

// A fresh root directory, the storage layer and the configuration table.
class ControlEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/h6b-control-XXXXXX";
    // mkdtemp replaces the X characters in tmpl itself, so root_ can be taken from it only
    // afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("HALVORIA_ROOT", root_.c_str(), 1);
    kqor_params_reset_defaults();
    ASSERT_EQ(init_qor_dev(), 0);
    ASSERT_EQ(qor_config_table_init(), 0);
    // Taken last, so messages logged during setup do not count in log_count.
    mark_ = platform_klog_mark();
  }
  // Cards go before the tables they were registered with. Within a card the map entry is erased
  // before the delete, because its key is an address inside the card.
  void TearDown() override {
    for (fake_card *c : cards_) {
      if (c->dev.registered) norwyn_unregister_device(&c->dev);
      brellan_pipeline_free_state(&c->dev.pipeline);
      norwyn_nand_device_teardown(&c->dev);
      fake_cards().erase(&c->dev);
      delete c;
    }
    cards_.clear();
    qor_config_table_free();
    cleanup_qor_dev();
    std::string cmd = "rm -rf '" + root_ + "'";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << root_;
    unsetenv("HALVORIA_ROOT");
  }

  // A registered double with a small geometry.
  fake_card *add_card(uint32_t number, bool do_register = true) {
    auto *c = new fake_card;
    // Clears the device alone; the std::map in fake_card must not be overwritten this way.
    memset(&c->dev, 0, sizeof c->dev);
    fake_cards()[&c->dev] = c;
    norwyn_nand_device_setup(&c->dev, number);
    c->dev.bus_name = "0000:05:00.0";
    c->dev.card = &fake_card_ops;
    c->dev.controller_count = 1;
    brellan_pipeline &pl = c->dev.pipeline;
    pl.geom.eb_count = 100;
    pl.geom.planes = 2;
    pl.geom.banks = 4;
    pl.geom.data_pads = 16;
    pl.geom.total_pads = 18;
    pl.geom.block_pages = 256;
    pl.geom.page_size = 4096;
    pl.geom.ecc_correctable = 40;
    pl.geom.ecc_chunk_size = 1024;
    pl.geom.ecc_chunk_size_raw = 1080;
    pl.geom.ecc_expected_bits = 8;
    pl.geom.ecc_hw_correction = 1;
    // Copied by length, since the bytes include zeros at which a string copy would stop.
    memcpy(pl.nand_id, "\x2c\x84\x64\x3c\xa5\x00\x00\x00", 8);
    strcpy(pl.serial_number, "1234D5678");
    strcpy(pl.identity_text, "board-X");
    // EXPECT rather than ASSERT, because the fatal form returns without a value and this function
    // returns a pointer.
    EXPECT_EQ(brellan_pipeline_init_state(&pl), 0);
    qor_transition_state(&pl.channel_state, NORWYN_CHANNEL_RUNNING, 0);
    // Stored before registration, so TearDown releases the card even if registering fails.
    cards_.push_back(c);
    if (do_register) {
      EXPECT_EQ(norwyn_register_device(&c->dev, number), 0);
    }
    return c;
  }

  size_t log_count(const char *needle) { return platform_klog_count_since(mark_, needle); }
  void reset_log() { mark_ = platform_klog_mark(); }

  std::string root_;
  uint64_t mark_ = 0;
  std::vector<fake_card *> cards_;
};

// A page no access reaches: every copy to or from it fails.
inline void *bad_user_address() {
  static void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return page;
}

// `n` bytes that end exactly where an inaccessible page begins.
struct guarded_bytes {
  explicit guarded_bytes(size_t n) : n_(n) {
    // Rounds n up to whole pages and adds one for the guard: n = 8 gives 1 + 1 = 2 pages, 8192
    // bytes, and data() is then base_ + 4088.
    size_t pages = (n + 4095) / 4096 + 1;
    len_ = pages * 4096;
    base_ = static_cast<char *>(
        mmap(nullptr, len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    mprotect(base_ + len_ - 4096, 4096, PROT_NONE);
  }
  ~guarded_bytes() { munmap(base_, len_); }
  char *data() { return base_ + len_ - 4096 - n_; }
  size_t n_, len_;
  char *base_;
};
