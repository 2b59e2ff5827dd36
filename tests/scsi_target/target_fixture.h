// A logical unit over the in-memory backend, attached through the storage
// interface and reached through the platform's SCSI mid-layer: commands go
// in as an initiator sends them and come back with status, sense and data.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../pci/test_models.h"
#include "kernel/core/scsi/kqor_scsi_iface.h"
#include "kernel/core/scsi/kqor_scsi_lu.h"
#include "kernel/port/shim/kqor_config.h"
#include "mem_backend.h"
#include "platform/pci.h"
#include "platform/scsi.h"
#include "platform/scsi_initiator.h"

namespace scsi_target {

// Stores the low n bytes of v with the most significant first, filling from the last index back.
// put_be(p, 300, 2) writes 44 to p[1], then 1 to p[0]. Bits above n bytes are dropped silently, so
// the caller picks n wide enough.
inline void put_be(uint8_t *p, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; i--, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
// The inverse of put_be. n may be at most 8; with more, the first bytes are shifted out of the
// result.
inline uint64_t get_be(const uint8_t *p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; i++) v = v << 8 | p[i];
  return v;
}

// What one command came back with.
struct answer {
  int rc = 0;               // platform_scsi_execute
  uint8_t status = 0;
  uint8_t host = 0;
  uint8_t driver = 0;
  // Decoded from the raw sense bytes by fill().
  uint8_t key = 0, asc = 0, ascq = 0;
  uint8_t sense[PLATFORM_SCSI_SENSE_SIZE] = {};
  uint32_t attempts = 0;
  std::vector<uint8_t> data;  // the bytes transferred (request length - residual)
};

struct unit_options {
  uint32_t tid = 5;
  uint64_t formatted = 4096;
  uint64_t stored = 0;        // blocks the backend holds; 0: formatted
  uint32_t sector = 512;
  bool sparse = false;
  bool cache = false;
  uint32_t io_contexts = 0;
  // Goes to the global enable_unmap rather than into the attach info.
  int unmap = 1;
  const char *serial = "QH1234567890";
  kqor_info_node *info_parent = nullptr;
};

class TargetFixture : public ::testing::Test {
 protected:
  void SetUp() override {}
  void TearDown() override { stop(); }

  // May be called again after stop(), so one test can run several units in turn. A failed ASSERT
  // leaves only this function; started_ and attached_ are set right after their step succeeds, so
  // stop() undoes just what was reached.
  void start(const unit_options &o = unit_options()) {
    // Shared by all fixtures in the process: successive units get successive device numbers on the
    // bus, wrapping after 256.
    static unsigned slot = 0;
    opts_ = o;
    enable_unmap = o.unmap;
    ASSERT_EQ(kqor_init_storage_interface(), 0);
    started_ = true;
    fn_ = std::make_unique<TinyFunction>(0x1234, 0x5CA7, 0);
    pdev_ = platform_pci_add_device(platform_pci_root_bus(41), slot++ % 256, fn_.get(), 0);
    ASSERT_NE(pdev_, nullptr);
    platform_pci_set_master(pdev_);
    backend_ = std::make_unique<MemBackend>(o.stored ? o.stored : o.formatted, o.sector, pdev_);
    // Clears what an earlier attach left, since name and lu are read after the attach but not set
    // here.
    memset(&info_, 0, sizeof info_);
    info_.nand_index = o.tid;
    info_.nand_name = "qor5";
    info_.serial = o.serial;
    info_.sector_size = o.sector;
    info_.formatted_sectors = o.formatted;
    info_.cache_format = o.cache;
    info_.sparse_format = o.sparse;
    for (int i = 0; i < 16; i++) info_.volume_id[i] = static_cast<uint8_t>(0xA0 + i);
    info_.pdev = pdev_;
    info_.dev = backend_.get();
    info_.ops = &MemBackend::ops;
    info_.io_contexts = o.io_contexts;
    info_.info_parent = o.info_parent;
    ASSERT_EQ(kqor_scsi_attach_device(&info_), 0);
    attached_ = true;
    sdev_ = platform_scsi_device_get(info_.name, 0, o.tid, 0);
    ASSERT_NE(sdev_, nullptr);
  }

  // Drops the device reference before the unit goes away. Both steps check and clear their state,
  // so stop() can follow an explicit detach().
  void detach() {
    if (sdev_) platform_scsi_device_put(sdev_);
    sdev_ = nullptr;
    if (attached_) kqor_scsi_detach_device(&info_);
    attached_ = false;
  }

  // Undoes start() in reverse. The backend outlives the unit, which was attached with pointers to
  // it, and fn_ outlives the PCI device built on it. Calling it twice is harmless, which TearDown
  // relies on.
  void stop() {
    detach();
    backend_.reset();
    if (pdev_) platform_pci_remove_device(pdev_);
    pdev_ = nullptr;
    fn_.reset();
    if (started_) kqor_teardown_storage_interface();
    started_ = false;
    enable_unmap = 1;
  }

  kqor_scsi_lu *lu() { return info_.lu; }

  // Sends one command and waits for its final answer.
  answer exec(const std::vector<uint8_t> &cdb, int dir = PLATFORM_SCSI_DATA_FROM_DEVICE, uint32_t len = 4096,
              const std::vector<uint8_t> &out = {}, int retries = -1) {
    platform_scsi_request r;
    platform_scsi_request_init(&r);
    memcpy(r.cdb, cdb.data(), cdb.size());
    r.cdb_len = static_cast<uint32_t>(cdb.size());
    // The filler makes bytes the device never wrote stand out from zeros.
    std::vector<uint8_t> buf(len, 0xEE);
    if (dir == PLATFORM_SCSI_DATA_TO_DEVICE) {
      buf.assign(out.begin(), out.end());
      // Pads a short parameter list with zeros or cuts a long one, so the buffer always matches
      // data_len.
      buf.resize(len, 0);
    }
    r.data = len ? buf.data() : nullptr;
    r.data_len = len;
    // A length of 0 overrides the direction asked for.
    r.data_dir = len ? dir : PLATFORM_SCSI_DATA_NONE;
    r.retries = retries;
    answer a;
    a.rc = platform_scsi_execute(sdev_, &r);
    fill(&r, buf, &a);
    return a;
  }

  static void fill(const platform_scsi_request *r, const std::vector<uint8_t> &buf, answer *a) {
    a->status = r->status;
    a->host = r->host_byte;
    a->driver = r->driver_byte;
    a->attempts = r->attempts;
    memcpy(a->sense, r->sense, sizeof a->sense);
    platform_scsi_sense_decode(r->sense, sizeof r->sense, &a->key, &a->asc, &a->ascq);
    if (r->data_dir == PLATFORM_SCSI_DATA_FROM_DEVICE) {
      // With 4096 bytes asked for and a residual of 4060, 36 bytes are kept. A residual above the
      // length keeps none.
      int32_t n = static_cast<int32_t>(r->data_len) - r->resid;
      if (n < 0) n = 0;
      a->data.assign(buf.begin(), buf.begin() + n);
    }
  }

  // CDB and parameter builders.
 public:
  // READ(16) / WRITE(16) CDBs.
  static std::vector<uint8_t> rw16(bool write, uint64_t lba, uint32_t blocks) {
    std::vector<uint8_t> c(16, 0);
    c[0] = write ? 0x8A : 0x88;
    put_be(&c[2], lba, 8);
    put_be(&c[10], blocks, 4);
    return c;
  }
  // The parameter list length sits in bytes 7 and 8, so plen must stay below 65536.
  static std::vector<uint8_t> unmap_cdb(uint32_t plen) {
    std::vector<uint8_t> c(10, 0);
    c[0] = 0x42;
    put_be(&c[7], plen, 2);
    return c;
  }
  // An UNMAP parameter list of (LBA, count) descriptors.
  static std::vector<uint8_t> unmap_params(const std::vector<std::pair<uint64_t, uint32_t>> &d) {
    std::vector<uint8_t> p(8 + 16 * d.size(), 0);
    // The first length leaves out its own two bytes: one descriptor makes 24 bytes, with 22 here
    // and 16 in the descriptor length.
    put_be(&p[0], p.size() - 2, 2);
    put_be(&p[2], 16 * d.size(), 2);
    for (size_t i = 0; i < d.size(); i++) {
      put_be(&p[8 + 16 * i], d[i].first, 8);
      put_be(&p[8 + 16 * i + 8], d[i].second, 4);
    }
    return p;
  }
  static std::vector<uint8_t> gls_cdb(uint64_t lba, uint32_t alloc) {
    std::vector<uint8_t> c(16, 0);
    // Opcode 0x9E with service action 0x12 is GET LBA STATUS(16); alloc caps the answer's bytes.
    c[0] = 0x9E;
    c[1] = 0x12;
    put_be(&c[2], lba, 8);
    put_be(&c[10], alloc, 4);
    return c;
  }

 protected:
  // Reads through sdev_, so it must run before detach().
  platform_scsi_host_stats mid() {
    platform_scsi_host_stats s{};
    platform_scsi_get_host_stats(sdev_->host, &s);
    return s;
  }
  // Every done the driver gave was accepted once, none twice or late, and
  // nothing is left in the driver.
  void expect_done_once() {
    platform_scsi_host_stats s = mid();
    EXPECT_EQ(s.double_done, 0u);
    EXPECT_EQ(s.late_done, 0u);
    EXPECT_EQ(s.outstanding, 0u);
  }

  unit_options opts_;
  kqor_scsi_attach_info info_{};
  std::unique_ptr<TinyFunction> fn_;
  platform_pci_dev *pdev_ = nullptr;
  std::unique_ptr<MemBackend> backend_;
  platform_scsi_device *sdev_ = nullptr;
  bool started_ = false;
  bool attached_ = false;
};

}  // namespace scsi_target
