// The device's packet append with its payload given as a list of pieces
// (the groomer's copies from its slots), over the whole driver in process
// on a model card: the pieces are gathered in order into the packets'
// sectors, each packet's header is built for its logical address, and
// what lands at the reported place is read back raw and decoded here from
// the packet header layout (opcode byte, address bits 48..55 in byte 1,
// bits 32..47 in the u16 at 2, bits 0..31 in the u32 at 4). Bad lists are
// refused with nothing submitted and nothing held.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <vector>

#include "attached_card.h"
#include "kernel/core/device/qor_device.h"
#include "kernel/core/device/qor_device_append.h"
#include "kernel/log/qor_log.h"

namespace {

using agents_test::attached_card;
using agents_test::wait_for;

struct Landed {
  std::atomic<int> done{0};
  int status = 0;
  uint16_t eb = 0;
  uint32_t offset = 0;
};

void landed(void *cookie, int status, uint16_t eb, uint32_t offset) {
  auto *l = static_cast<Landed *>(cookie);
  l->status = status;
  l->eb = eb;
  l->offset = offset;
  l->done.store(1, std::memory_order_release);
}

uint64_t header_addr(const uint8_t *p) {
  uint16_t mid = 0;
  uint32_t low = 0;
  std::memcpy(&mid, p + 2, 2);
  std::memcpy(&low, p + 4, 4);
  return (uint64_t(p[1]) << 48) | (uint64_t(mid) << 32) | low;
}

// Sector k of a case: its own bytes.
uint8_t byte_of(uint32_t k, uint32_t i) { return uint8_t(k * 37 + i * 11 + 5); }

TEST(DeviceAppendPieces, GathersThePiecesIntoPacketsWithHeadersForTheirPlace) {
  attached_card c("append-pieces");
  ASSERT_NO_FATAL_FAILURE(c.up());
  qor_device *d = c.d;
  const uint32_t ss = d->log.sector_size;
  const uint32_t unit = d->log.lebs.layout.unit_size;
  ASSERT_EQ(ss, crash::kSectorBytes);
  constexpr uint32_t kCount = 4;
  // The sectors lie as in the groomer's slots: behind 8-byte headers of
  // other data, one slot after the other.
  std::vector<uint8_t> slots(size_t(kCount + 1) * unit, 0xEE);
  for (uint32_t k = 0; k < kCount; k++)
    for (uint32_t i = 0; i < ss; i++) slots[size_t(k) * unit + 8 + i] = byte_of(k, i);
  auto sector = [&](uint32_t k) { return slots.data() + size_t(k) * unit + 8; };
  struct Case {
    const char *name;
    std::vector<qor_append_segment> pieces;
  } cases[] = {
      {"one piece a slot", {{sector(0), ss}, {sector(1), ss}, {sector(2), ss}, {sector(3), ss}}},
      // Pieces that end inside sectors (each still 8-byte aligned).
      {"pieces across sector ends",
       {{sector(0), 104}, {sector(0) + 104, ss - 104}, {sector(1), 200}, {sector(1) + 200, ss - 200},
        {sector(2), ss}, {sector(3), 8}, {sector(3) + 8, ss - 8}}},
  };
  uint64_t lba = 200000;  // nothing else writes there
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    Landed l;
    void *handle = nullptr;
    ASSERT_EQ(qor_device_append_prepare_segments(d, 0x90, lba, kCount, k.pieces.data(), uint32_t(k.pieces.size()),
                                               landed, &l, &handle),
              0);
    qor_device_append_submit(d, handle);
    ASSERT_TRUE(wait_for([&] { return l.done.load(std::memory_order_acquire) != 0; }, std::chrono::seconds(30)));
    ASSERT_EQ(l.status, 0);
    ASSERT_EQ(c.rig.flush(), 0);
    std::vector<uint8_t> raw(size_t(kCount) * unit);
    ASSERT_EQ(d->log.channel.ops->read_eb(d->log.channel.pipe, l.eb, l.offset, raw.data(), uint32_t(raw.size())), 0);
    for (uint32_t p = 0; p < kCount; p++) {
      const uint8_t *pk = raw.data() + size_t(p) * unit;
      EXPECT_EQ(pk[0], 0x90) << "packet " << p;
      EXPECT_EQ(header_addr(pk), lba + p) << "packet " << p;
      EXPECT_EQ(std::memcmp(pk + 8, sector(p), ss), 0) << "packet " << p << " carries slot " << p << "'s sector";
    }
    lba += kCount;
  }
  // Refused lists: nothing is submitted, nothing is held (a good list is
  // still prepared afterwards).
  std::vector<qor_append_segment> tiny(512, qor_append_segment{sector(0), 8});  // 8 sectors in 512 pieces
  struct Bad {
    const char *name;
    std::vector<qor_append_segment> pieces;
    uint32_t count;
    int rc;
  } bad[] = {
      {"short of the packets' sectors", {{sector(0), ss}, {sector(1), ss - 8}}, 2, -EINVAL},
      {"past the packets' sectors", {{sector(0), ss}, {sector(1), ss}}, 1, -EINVAL},
      {"a null piece", {{nullptr, ss}}, 1, -EINVAL},
      {"an empty piece", {{sector(0), ss}, {sector(1), 0}}, 1, -EINVAL},
      {"no pieces", {}, 1, -EINVAL},
      {"more pieces than a request maps", tiny, 8, -EFAULT},
  };
  for (int round = 0; round < 3; round++)
    for (const Bad &b : bad) {
      SCOPED_TRACE(b.name);
      Landed l;
      void *handle = nullptr;
      EXPECT_EQ(qor_device_append_prepare_segments(d, 0x90, lba, b.count, b.pieces.empty() ? nullptr : b.pieces.data(),
                                                 uint32_t(b.pieces.size()), landed, &l, &handle),
                b.rc);
      EXPECT_EQ(l.done.load(), 0);
    }
  Landed l;
  void *handle = nullptr;
  const qor_append_segment one{sector(0), ss};
  ASSERT_EQ(qor_device_append_prepare_segments(d, 0x90, lba, 1, &one, 1, landed, &l, &handle), 0);
  qor_device_append_cancel(d, handle);
  EXPECT_EQ(l.done.load(), 0) << "a cancelled append never completes";
}

}  // namespace
