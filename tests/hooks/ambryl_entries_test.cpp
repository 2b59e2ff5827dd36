// The entry points a registration hands the caching product, used by a
// stand-in product over an attached model card: it writes, reads and
// trims through the block-request entries (its own buffers, its own
// completion), finds the storage unit and discards it whole, reads the
// usage snapshot, opens and releases the device and keeps a value in the
// parameter store; after module stop a registration hands back zeros.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "../agents/attached_card.h"
#include "kernel/core/bio/kqor_bio.h"
#include "kernel/core/device/qor_device.h"
#include "kernel/core/device/qor_device_ambryl.h"
#include "kernel/core/hooks/qor_ambryl_hooks.h"
#include "kernel/port/shim/kscatter.h"
#include "platform/bus_fault.h"

namespace {

constexpr uint32_t kSector = crash::kSectorBytes;

template <class F> F entry(const qor_ambryl_registration &r, qor_ambryl_entry e) {
  return reinterpret_cast<F>(static_cast<uintptr_t>(r.entries[e]));
}

// The stand-in product: what a caching module does with the entries.
struct Product {
  qor_ambryl_registration rec{};
  qor_device *d = nullptr;

  int register_on_cache_device() {
    std::memset(&rec, 0, sizeof rec);
    return qor_ambryl_ioctl(1, QOR_AMBRYL_IOC_REGISTER, &rec);
  }

  struct waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool mapped = false;
    int calls = 0;
    int status = 1;
  };
  // The product's completion: the last moment the bio is the product's.
  // It tears its DMA mapping down here; the driver frees the bio after it.
  static void on_done(kqor_bio *bio, uint64_t, int status) {
    auto *w = reinterpret_cast<waiter *>(static_cast<uintptr_t>(bio->done_arg));
    if (w->mapped) kqor_sgl_dma_unmap(bio->sgl);
    std::lock_guard<std::mutex> l(w->mu);
    w->status = status;
    w->calls++;
    w->done = true;
    w->cv.notify_all();
  }

  // One block request through the entries: allocated, mapped, submitted,
  // completed through the product's own callback (which unmaps), freed by
  // the driver after that callback. A synchronous bio would not do here:
  // its waiter is woken by the driver after the callback, and a product
  // that freed the bio on its callback would let that wake-up land on the
  // next bio given the same context (that bio's waiter would then return
  // while the card still moves its data).
  int bio(uint8_t command, uint64_t lba, uint32_t count, void *buffer) {
    auto alloc = entry<qor_ambryl_bio_alloc_fn>(rec, QOR_AMBRYL_ENTRY_BIO_ALLOC);
    auto submit = entry<qor_ambryl_bio_submit_fn>(rec, QOR_AMBRYL_ENTRY_BIO_SUBMIT);
    auto release = entry<qor_ambryl_bio_free_fn>(rec, QOR_AMBRYL_ENTRY_BIO_FREE);
    kqor_bio *b = alloc(d);
    if (!b) return -ENOMEM;
    waiter w;
    b->command = command;
    b->flags = 0;
    b->sector = lba;
    b->size = uint64_t(count) * kSector;
    b->offset = lba * kSector;
    b->done = on_done;
    b->done_arg = uint64_t(reinterpret_cast<uintptr_t>(&w));
    if (command != KQOR_BIO_DISCARD) {
      if (kqor_sgl_map_bytes(b->sgl, buffer, uint32_t(b->size)) != 0 ||
          kqor_sgl_dma_map(b->sgl, b->dma_map,
                           command == KQOR_BIO_READ ? KQOR_SGL_DIR_FROM_DEVICE : KQOR_SGL_DIR_TO_DEVICE) <= 0) {
        release(b);
        return -EFAULT;
      }
      w.mapped = true;
    }
    (void)submit(b);
    std::unique_lock<std::mutex> l(w.mu);
    w.cv.wait(l, [&] { return w.done; });
    EXPECT_EQ(w.calls, 1) << "a bio completes once";
    return w.status;
  }
};

TEST(AmbrylEntries, AStandInProductReadsWritesAndTrimsThroughTheEntries) {
  agents_test::attached_card card{"ambryl-entries"};
  ASSERT_NO_FATAL_FAILURE(card.up());
  crash::driver_rig &rig = card.rig;
  Product p;
  p.d = rig.device();
  ASSERT_NE(p.d, nullptr);
  ASSERT_EQ(p.register_on_cache_device(), 0);
  for (uint32_t e = 0; e < QOR_AMBRYL_ENTRIES; e++) EXPECT_NE(p.rec.entries[e], 0u) << "entry " << e;

  // Write, read back, trim, read zeros: all through the block-request entries.
  std::vector<uint8_t> data(16 * kSector), back(data.size(), 0xEE);
  for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 7 + 1);
  ASSERT_EQ(p.bio(KQOR_BIO_WRITE, 100, 16, data.data()), 0) << rig.log();
  ASSERT_EQ(p.bio(KQOR_BIO_READ, 100, 16, back.data()), 0);
  EXPECT_EQ(back, data);
  std::vector<uint8_t> same(kSector);
  ASSERT_EQ(rig.read(107, 1, same.data()), 0);
  EXPECT_EQ(0, std::memcmp(same.data(), data.data() + 7 * kSector, kSector)) << "the driver's own reader agrees";
  ASSERT_EQ(p.bio(KQOR_BIO_DISCARD, 104, 4, nullptr), 0);
  ASSERT_EQ(p.bio(KQOR_BIO_READ, 100, 16, back.data()), 0);
  for (uint32_t s = 0; s < 16; s++) {
    const bool trimmed = s >= 4 && s < 8;
    std::vector<uint8_t> want(data.begin() + s * kSector, data.begin() + (s + 1) * kSector);
    if (trimmed) want.assign(kSector, 0);
    EXPECT_EQ(0, std::memcmp(back.data() + s * kSector, want.data(), kSector)) << "sector " << 100 + s;
  }
  auto try_alloc = entry<qor_ambryl_bio_alloc_fn>(p.rec, QOR_AMBRYL_ENTRY_BIO_TRY_ALLOC);
  kqor_bio *b = try_alloc(p.d);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->device, p.d);
  entry<qor_ambryl_bio_free_fn>(p.rec, QOR_AMBRYL_ENTRY_BIO_FREE)(b);

  // Usage, open and release.
  qor_ambryl_usage u{};
  ASSERT_EQ(entry<qor_ambryl_usage_fn>(p.rec, QOR_AMBRYL_ENTRY_USAGE_SNAPSHOT)(p.d, &u), 0);
  EXPECT_EQ(u.lebs, p.d->log.lebs.eb_count);
  EXPECT_EQ(u.total_packets, uint64_t(u.lebs) * p.d->log.lebs.layout.units_per_eb);
  EXPECT_GE(u.valid_packets, 12u) << "the sectors left after the trim";
  EXPECT_EQ(u.packet_bytes, kSector);
  EXPECT_EQ(u.free_lebs, p.d->log.lebs.erased_count);
  EXPECT_EQ(u.free_percent, u.free_lebs * 100 / u.lebs);
  EXPECT_NE(u.append_sequence, 0u);
  const uint32_t users = p.d->users;
  auto open_close = entry<qor_ambryl_open_close_fn>(p.rec, QOR_AMBRYL_ENTRY_OPEN_CLOSE);
  EXPECT_EQ(open_close(p.d, 1), 0);
  EXPECT_EQ(p.d->users, users + 1);
  EXPECT_EQ(open_close(p.d, 0), 0);
  EXPECT_EQ(p.d->users, users);
  // This card is not of the cache format: no destager runs (the destaging
  // entries over one are tested in tests/destager).
  EXPECT_EQ(entry<qor_ambryl_device_record_fn>(p.rec, QOR_AMBRYL_ENTRY_DESTAGE_START)(p.d, nullptr), -EOPNOTSUPP);
  EXPECT_EQ(entry<qor_ambryl_dirty_fn>(p.rec, QOR_AMBRYL_ENTRY_DIRTY_PACKETS)(p.d), 0u);

  // The parameter store, where the format made one.
  auto started = entry<qor_ambryl_pps_started_fn>(p.rec, QOR_AMBRYL_ENTRY_PPS_IS_STARTED);
  auto set = entry<qor_ambryl_pps_set_fn>(p.rec, QOR_AMBRYL_ENTRY_PPS_SET_VALUE);
  auto get = entry<qor_ambryl_pps_get_fn>(p.rec, QOR_AMBRYL_ENTRY_PPS_GET_VALUE);
  auto del = entry<qor_ambryl_pps_delete_fn>(p.rec, QOR_AMBRYL_ENTRY_PPS_DELETE_VALUE);
  const qor_pps_key key{7, 1, 0, 3};
  const char value[] = "cache-state";
  char got[32] = {};
  uint32_t got_bytes = 0;
  if (started(p.d) > 0) {
    ASSERT_EQ(set(p.d, &key, value, sizeof value), 0);
    ASSERT_EQ(get(p.d, &key, got, sizeof got, &got_bytes), 0);
    EXPECT_EQ(got_bytes, sizeof value);
    EXPECT_STREQ(got, value);
    EXPECT_EQ(del(p.d, &key), 0);
    EXPECT_NE(get(p.d, &key, got, sizeof got, &got_bytes), 0);
  } else if (!p.d->pstore) {
    EXPECT_EQ(set(p.d, &key, value, sizeof value), -ENODEV) << "no store: the entries say so";
  }

  // The storage unit: found by id and by uuid, its record, size and id; then discarded whole.
  // A format without storage units gives the device no registry: the unit calls say so.
  auto by_id_fn = entry<qor_ambryl_vsu_by_id_fn>(p.rec, QOR_AMBRYL_ENTRY_VSU_FIND_BY_ID);
  auto by_uuid_fn = entry<qor_ambryl_vsu_by_uuid_fn>(p.rec, QOR_AMBRYL_ENTRY_VSU_FIND_BY_UUID);
  auto info_fn = entry<qor_ambryl_vsu_info_fn>(p.rec, QOR_AMBRYL_ENTRY_VSU_GET_INFO);
  auto discard_fn = entry<qor_ambryl_vsu_discard_fn>(p.rec, QOR_AMBRYL_ENTRY_VSU_DISCARD);
  qor_vsu *unit = nullptr, *by_id = nullptr, *by_uuid = nullptr;
  uint8_t nobody[16];
  std::memset(nobody, 0x5C, sizeof nobody);
  qor_vsu copy{};
  if (!p.d->vsus) {
    qor_vsu fake{};
    EXPECT_EQ(by_id_fn(p.d, 0, &by_id), -ENXIO);
    EXPECT_EQ(by_uuid_fn(p.d, nobody, &by_uuid), -ENXIO);
    EXPECT_EQ(info_fn(p.d, &fake, &copy), -ENXIO);
    EXPECT_EQ(discard_fn(p.d, &fake), -ENXIO);
  } else {
    uint64_t cursor = 0;
    ASSERT_EQ(qor_vsu_first(p.d->vsus, &cursor, &unit), 0);
    ASSERT_EQ(by_id_fn(p.d, unit->id, &by_id), 0);
    EXPECT_EQ(by_id, unit);
    ASSERT_EQ(by_uuid_fn(p.d, unit->unit_uuid, &by_uuid), 0);
    EXPECT_EQ(by_uuid, unit);
    EXPECT_EQ(by_uuid_fn(p.d, nobody, &by_uuid), -ENOENT);
    ASSERT_EQ(info_fn(p.d, unit, &copy), 0);
    EXPECT_EQ(copy.base, unit->base);
    EXPECT_EQ(copy.length, unit->length);
    EXPECT_EQ(copy.info, nullptr);
    ASSERT_EQ(discard_fn(p.d, unit), 0) << rig.log();
    ASSERT_EQ(p.bio(KQOR_BIO_READ, 100, 16, back.data()), 0);
    EXPECT_EQ(back, std::vector<uint8_t>(back.size(), 0)) << "the whole unit was discarded";
  }
  qor_vsu some{};
  some.id = 5;
  some.length = 123456;
  uint64_t size = 0;
  EXPECT_EQ(entry<qor_ambryl_vsu_id_fn>(p.rec, QOR_AMBRYL_ENTRY_VSU_ID)(&some), 5u);
  EXPECT_EQ(entry<qor_ambryl_vsu_size_fn>(p.rec, QOR_AMBRYL_ENTRY_VSU_SIZE)(&some, &size), 123456u);
  EXPECT_EQ(size, 123456u);
  EXPECT_EQ(entry<qor_ambryl_vsu_nop_fn>(p.rec, QOR_AMBRYL_ENTRY_VSU_NOP)(), 0);

  ASSERT_EQ(qor_ambryl_ioctl(1, QOR_AMBRYL_IOC_UNREGISTER, nullptr), 0);
  ASSERT_EQ(rig.detach(), 0) << rig.log();
  rig.stop();
  // Module stop took the entries back: a registration now hands back zeros.
  ASSERT_EQ(p.register_on_cache_device(), 0);
  for (uint32_t e = 0; e < QOR_AMBRYL_ENTRIES; e++) EXPECT_EQ(p.rec.entries[e], 0u) << "entry " << e;
  kqor_ambryl_unregister_handlers();
}

// Many block requests through the entries, each buffer unmapped the
// moment the product's completion ran, with the driver's own synchronous
// reads between them (they take the contexts the product's bios gave
// back). A transfer of the card at a bus address already unmapped is
// counted (not aborted on) and must never happen.
void count_fault(platform_bus_fault_kind, const char *report) { fprintf(stderr, "bus fault: %s\n", report); }

TEST(AmbrylEntries, NoTransferReachesABufferUnmappedAfterItsBioCompleted) {
  agents_test::attached_card card{"ambryl-entries-dma"};
  ASSERT_NO_FATAL_FAILURE(card.up());
  crash::driver_rig &rig = card.rig;
  Product p;
  p.d = rig.device();
  ASSERT_EQ(p.register_on_cache_device(), 0);
  platform_bus_fault_fn old = platform_set_bus_fault_handler(count_fault);
  const uint64_t before = platform_bus_faults(PLATFORM_FAULT_DMA_STALE);
  std::vector<uint8_t> w(64 * kSector), r(64 * kSector);
  for (int it = 0; it < 600; it++) {
    const uint32_t lba = 200 + uint32_t(it * 37) % 500, n = 1 + uint32_t(it * 13) % 64;
    for (size_t i = 0; i < w.size(); i++) w[i] = uint8_t(i + size_t(it));
    if (it % 2 == 0) { ASSERT_EQ(p.bio(KQOR_BIO_WRITE, lba, n, w.data()), 0) << rig.log(); }
    if (it % 7 == 0) { ASSERT_EQ(p.bio(KQOR_BIO_DISCARD, lba + 1, 2, nullptr), 0); }
    ASSERT_EQ(p.bio(KQOR_BIO_READ, lba, n, r.data()), 0);
    ASSERT_EQ(rig.read(lba, 1, r.data()), 0);
  }
  for (int it = 0; it < 8; it++) {
    ASSERT_EQ(p.bio(KQOR_BIO_WRITE, 100, 16, w.data()), 0);
    ASSERT_EQ(p.bio(KQOR_BIO_READ, 100, 16, r.data()), 0);
    std::vector<uint8_t> one(kSector);
    ASSERT_EQ(rig.read(107, 1, one.data()), 0);
    ASSERT_EQ(p.bio(KQOR_BIO_DISCARD, 104, 4, nullptr), 0);
    ASSERT_EQ(p.bio(KQOR_BIO_READ, 100, 16, r.data()), 0);
  }
  ASSERT_EQ(qor_ambryl_ioctl(1, QOR_AMBRYL_IOC_UNREGISTER, nullptr), 0);
  ASSERT_EQ(rig.detach(), 0) << rig.log();
  rig.stop();
  EXPECT_EQ(platform_bus_faults(PLATFORM_FAULT_DMA_STALE) - before, 0u) << "transfers at unmapped bus addresses";
  platform_set_bus_fault_handler(old);
  kqor_ambryl_unregister_handlers();
}

}  // namespace
