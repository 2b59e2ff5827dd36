// Scatter-gather lists: appending, bounce pages, DMA mapping through the
// platform's table, slicing and map walks checked against a brute-force
// model over random lists, and faults on use after unmap.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cardsim/core/card.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/shim/kscatter.h"
#include "platform/bus_fault.h"
#include "platform/dma.h"
#include "platform/klog.h"
#include "platform/pci.h"

namespace {

// Indexed by fault kind. It is global because the handler receives no context pointer to reach a
// fixture through.
std::atomic<int> g_faults[PLATFORM_FAULT_KINDS];
void record_fault(platform_bus_fault_kind kind, const char *) { g_faults[kind]++; }

// Page-aligned host memory the tests hand to lists.
struct Pages {
  // Zeroed, page-aligned memory, so offsets within a page and page numbers are known in advance.
  // EXPECT is used because the ASSERT macros return from the function, which a constructor does
  // not allow. The object frees base itself and must outlive every list that refers to it.
  explicit Pages(size_t n) : count(n) {
    void *p = nullptr;
    EXPECT_EQ(posix_memalign(&p, 4096, n * 4096), 0);
    base = static_cast<uint8_t *>(p);
    memset(base, 0, n * 4096);
  }
  ~Pages() { free(base); }
  uint8_t *at(size_t page, size_t off = 0) { return base + page * 4096 + off; }
  uint64_t page_no(size_t page) { return kqor_page_from_virt(at(page)); }
  size_t count;
  uint8_t *base;
};

class Sgl : public ::testing::Test {
 protected:
  void SetUp() override {
    card_ = cardsim::Card::create(cardsim::Profile::defaults(0), "", 0);
    ASSERT_TRUE(card_->plug());
    dev_ = card_->pci_dev();
    platform_pci_set_master(dev_);
    // The widest mask, so no bus address is refused for being out of the device's reach.
    platform_pci_set_dma_mask(dev_, ~0ull);
  }
  void TearDown() override {
    // Every test has to give back its mappings. This is checked before the card goes, because dev_
    // belongs to it.
    EXPECT_EQ(platform_dma_live_mappings(dev_), 0u);
    card_.reset();
  }
  kqor_sgl *alloc(uint32_t n) {
    kqor_sgl *l = nullptr;
    EXPECT_EQ(kqor_sgl_alloc_nvec(dev_, 0, &l, n), 0);
    return l;
  }
  // Device side of a transfer through a map record's segments.
  std::vector<uint8_t> device_read(const kqor_dma_map *map) {
    std::vector<uint8_t> out;
    kqor_dma_segment seg;
    for (auto *c = kqor_dma_map_first(map, &seg); c; c = kqor_dma_map_next(map, c, &seg)) {
      // Each segment is appended where the previous one ended, so the result is the transfer as
      // one flat run whatever the list's layout.
      size_t at = out.size();
      out.resize(at + seg.length);
      EXPECT_EQ(platform_dma_from_host(dev_, seg.bus_address, out.data() + at, seg.length), 0);
    }
    return out;
  }
  // data has to hold at least the sum of the map's segment lengths. The bytes are consumed in
  // segment order, the counterpart of device_read.
  void device_write(const kqor_dma_map *map, const uint8_t *data) {
    kqor_dma_segment seg;
    size_t at = 0;
    for (auto *c = kqor_dma_map_first(map, &seg); c; c = kqor_dma_map_next(map, c, &seg)) {
      EXPECT_EQ(platform_dma_to_host(dev_, seg.bus_address, data + at, seg.length), 0);
      at += seg.length;
    }
  }
  std::unique_ptr<cardsim::Card> card_;
  platform_pci_dev *dev_ = nullptr;
};

TEST_F(Sgl, KernelBufferSplitsAtPageEnds) {
  Pages mem(4);
  kqor_sgl *l = alloc(8);
  // Starting at offset 100, the first page has room for 4096 - 100 = 3996 bytes and the second for
  // 4096. That leaves 10000 - 8092 = 1908 for the third.
  ASSERT_EQ(kqor_sgl_map_bytes(l, mem.at(0, 100), 10000), 0);
  ASSERT_EQ(l->num_vecs, 3u);
  EXPECT_EQ(l->vecs[0].length, 3996u);
  EXPECT_EQ(l->vecs[0].offset, 100u);
  EXPECT_EQ(l->vecs[1].length, 4096u);
  EXPECT_EQ(l->vecs[1].offset, 0u);
  EXPECT_EQ(l->vecs[2].length, 1908u);
  EXPECT_EQ(l->vecs[2].page, mem.page_no(2));
  EXPECT_EQ(kqor_sgl_size(l), 10000u);
  // A length of zero succeeds and adds no vector.
  EXPECT_EQ(kqor_sgl_map_bytes(l, mem.at(0), 0), 0);
  EXPECT_EQ(l->num_vecs, 3u);
  kqor_sgl_destroy(l);
}

TEST_F(Sgl, FullListsRefuseWithoutWritingPastTheEnd) {
  Pages mem(4);
  platform_sg_entry sg[2] = {{mem.at(0), 512, 0, 0}, {mem.at(1), 512, 0, 0}};
  ASSERT_EQ(platform_dma_map_sg(dev_, sg, 2, PLATFORM_DMA_TO_DEVICE), 2);
  kqor_bio_vec bio[2] = {{sg[0].dma_address, 512}, {sg[1].dma_address, 512}};
  // Every case overfills a list of two. The 8192 bytes from offset 8 need three vectors, 4088 +
  // 4096 + 8, and two stay. The block vector and scatter cases have one entry, then add two and
  // keep the first. A third single page is refused with -22, not -12.
  struct Case {
    const char *what;
    std::function<int(kqor_sgl *)> append;
    int rc;
    uint32_t vecs;
  } cases[] = {
      {"bytes", [&](kqor_sgl *l) { return kqor_sgl_map_bytes(l, mem.at(0, 8), 8192); }, -12, 2},
      {"page", [&](kqor_sgl *l) { kqor_sgl_map_page(l, mem.page_no(0), 0, 64);
                                  kqor_sgl_map_page(l, mem.page_no(1), 0, 64);
                                  return kqor_sgl_map_page(l, mem.page_no(2), 0, 64); }, -22, 2},
      {"block vectors", [&](kqor_sgl *l) { kqor_sgl_map_bio(l, bio, 1); return kqor_sgl_map_bio(l, bio, 2); }, -12, 2},
      {"scatter", [&](kqor_sgl *l) { kqor_sgl_map_scatter(l, sg, 1); return kqor_sgl_map_scatter(l, sg, 2); }, -12, 2},
  };
  for (const Case &c : cases) {
    kqor_sgl *l = alloc(2);
    EXPECT_EQ(c.append(l), c.rc) << c.what;
    EXPECT_EQ(l->num_vecs, c.vecs) << c.what;
    kqor_sgl_reset(l);  // never mapped: the given bus addresses stay the caller's
    kqor_sgl_destroy(l);
  }
  // The list was never mapped, so it did not take over these addresses and the caller still has to
  // unmap them.
  platform_dma_unmap_sg(dev_, sg, 2, PLATFORM_DMA_TO_DEVICE);
}

TEST_F(Sgl, UnalignedPageBouncesBothWays) {
  Pages mem(2);
  // Neighbouring bytes differ and the pattern repeats only after 256, so a copy taken from a
  // slightly wrong offset is noticed.
  for (uint32_t i = 0; i < 4096; i++) *mem.at(0, i) = uint8_t(i * 7);
  kqor_sgl *l = alloc(4);
  // 4000 + 100 runs 4 bytes past the page end, and a single page piece may not cross it.
  EXPECT_EQ(kqor_sgl_map_page(l, mem.page_no(0), 4000, 100), -22);
  // Offset 4 is not a multiple of 8, so the piece moves to a page of its own, starting at offset
  // 0. An offset of 8 would be used in place.
  ASSERT_EQ(kqor_sgl_map_page(l, mem.page_no(0), 4, 300), 0);
  ASSERT_TRUE(l->vecs[0].flags & KQOR_SGL_VEC_BOUNCE);
  EXPECT_NE(l->vecs[0].page, mem.page_no(0));
  EXPECT_EQ(l->vecs[0].offset, 0u);

  // Write: the device sees the caller's bytes.
  kqor_dma_map map;
  // The result is the number of vectors mapped; the caller's bytes are copied to the bounce page
  // by this call.
  ASSERT_EQ(kqor_sgl_dma_map(l, &map, KQOR_SGL_DIR_TO_DEVICE), 1);
  std::vector<uint8_t> seen = device_read(&map);
  ASSERT_EQ(seen.size(), 300u);
  EXPECT_EQ(memcmp(seen.data(), mem.at(0, 4), 300), 0);
  kqor_sgl_dma_unmap(l);

  // Read: the device's bytes land at offset 4 of the caller's page, nothing around them moves.
  std::vector<uint8_t> before(mem.at(0), mem.at(0) + 4096);
  ASSERT_EQ(kqor_sgl_dma_map(l, &map, KQOR_SGL_DIR_FROM_DEVICE), 1);
  std::vector<uint8_t> data(300, 0xEE);
  device_write(&map, data.data());
  // The device wrote 0xEE into the bounce page; the caller's byte, 4 * 7 = 28, stays until the
  // unmap copies the data back.
  EXPECT_EQ(*mem.at(0, 4), before[4]);  // not before the unmap
  kqor_sgl_dma_unmap(l);
  EXPECT_EQ(memcmp(mem.at(0, 4), data.data(), 300), 0);
  EXPECT_EQ(memcmp(mem.at(0), before.data(), 4), 0);
  // The piece ends at 4 + 300 = 304; everything from there on is untouched.
  EXPECT_EQ(memcmp(mem.at(0, 304), before.data() + 304, 4096 - 304), 0);

  // Mapped again after the unmap: the bounce page is still the piece's.
  memset(mem.at(0, 4), 0x42, 300);
  // The caller's bytes changed since the first mapping, so this passes only if each mapping copies
  // them again.
  ASSERT_EQ(kqor_sgl_dma_map(l, &map, KQOR_SGL_DIR_TO_DEVICE), 1);
  seen = device_read(&map);
  EXPECT_EQ(seen, std::vector<uint8_t>(300, 0x42));
  kqor_sgl_destroy(l);  // unmaps and returns the bounce page
}

TEST_F(Sgl, BlockVectorsAreCheckedBouncedAndReleasedAtUnmap) {
  Pages mem(3);
  uint64_t mark = platform_klog_mark();
  kqor_sgl *l = alloc(4);
  // 4100 is 0x1004, not a multiple of 8. Although the first vector is fine, nothing is appended:
  // all lengths are checked before the list is changed.
  kqor_bio_vec bad[2] = {{0x1000, 512}, {0x2000, 4100}};
  EXPECT_EQ(kqor_sgl_map_bio(l, bad, 2), -22);
  EXPECT_EQ(l->num_vecs, 0u);
  EXPECT_EQ(platform_klog_count_since(mark, "<3>qorerr kqor_sgl_map_bio: Unaligned DMA size: 0x1004, rejecting I/O"), 1u);

  // An aligned vector and one whose bus address is 4 bytes into its page.
  uint64_t b0 = platform_dma_map(dev_, mem.at(0), 1024, PLATFORM_DMA_FROM_DEVICE);
  uint64_t b1 = platform_dma_map(dev_, mem.at(1, 4), 512, PLATFORM_DMA_FROM_DEVICE);
  ASSERT_EQ(b1 % 8, 4u);
  kqor_bio_vec vecs[2] = {{b0, 1024}, {b1, 512}};
  ASSERT_EQ(kqor_sgl_map_bio(l, vecs, 2), 0);
  EXPECT_EQ(platform_klog_count_since(mark, "<3>qorerr Fixed unaligned DMA: dma_addr="), 1u);
  EXPECT_EQ(l->vecs[0].flags, KQOR_SGL_VEC_HAS_BUS);
  EXPECT_EQ(l->vecs[1].flags, KQOR_SGL_VEC_HAS_BUS | KQOR_SGL_VEC_BOUNCE);
  // The original place is recorded beside the bounce page, since the unmap has to copy the
  // device's data back there.
  EXPECT_EQ(l->vecs[1].caller_page, mem.page_no(1));
  EXPECT_EQ(l->vecs[1].caller_offset, 4u);

  kqor_dma_map map;
  ASSERT_EQ(kqor_sgl_dma_map(l, &map, KQOR_SGL_DIR_FROM_DEVICE), 2);
  EXPECT_EQ(map.size, 1536u);
  kqor_dma_segment seg;
  auto *c = kqor_dma_map_first(&map, &seg);
  EXPECT_EQ(seg.bus_address, b0);  // used as given
  c = kqor_dma_map_next(&map, c, &seg);
  EXPECT_NE(seg.bus_address, b1);  // the bounce page's own mapping
  EXPECT_EQ(seg.bus_address % 8, 0u);
  std::vector<uint8_t> data(1536);
  for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i ^ 0x5A);
  device_write(&map, data.data());
  // Copies the bounced 512 bytes back and releases b0 and b1 as well, so the test must not unmap
  // them again.
  kqor_sgl_dma_unmap(l);
  EXPECT_EQ(memcmp(mem.at(0), data.data(), 1024), 0);
  EXPECT_EQ(memcmp(mem.at(1, 4), data.data() + 1024, 512), 0);
  // Unmapping released the given addresses too.
  EXPECT_EQ(platform_dma_live_mappings(dev_), 0u);
  kqor_sgl_destroy(l);

  // A bounced piece must fit its bounce page.
  l = alloc(2);
  // The offset 28 is misaligned and calls for a bounce. The length 5000 is a multiple of 8 and
  // passes that check, but it is more than one 4096-byte page can hold.
  uint64_t big = platform_dma_map(dev_, mem.at(0, 8 * 3 + 4), 5000, PLATFORM_DMA_FROM_DEVICE);
  kqor_bio_vec over = {big, 5000};
  EXPECT_EQ(kqor_sgl_map_bio(l, &over, 1), -22);
  EXPECT_EQ(l->num_vecs, 0u);
  // The refused piece never joined the list, so its mapping is still the caller's to release.
  platform_dma_unmap(dev_, big, 5000, PLATFORM_DMA_FROM_DEVICE);
  kqor_sgl_destroy(l);
}

TEST_F(Sgl, ScatterEntriesKeepTheirAddresses) {
  Pages mem(2);
  // Offset 16 is a multiple of 8, so neither entry needs a bounce page.
  platform_sg_entry sg[2] = {{mem.at(0, 16), 2048, 0, 0}, {mem.at(1), 4096, 0, 0}};
  ASSERT_EQ(platform_dma_map_sg(dev_, sg, 2, PLATFORM_DMA_TO_DEVICE), 2);
  kqor_sgl *l = alloc(2);
  ASSERT_EQ(kqor_sgl_map_scatter(l, sg, 2), 0);
  size_t live = platform_dma_live_mappings(dev_);
  kqor_dma_map map;
  ASSERT_EQ(kqor_sgl_dma_map(l, &map, KQOR_SGL_DIR_TO_DEVICE), 2);
  EXPECT_EQ(platform_dma_live_mappings(dev_), live);  // nothing mapped anew
  kqor_dma_segment seg;
  kqor_dma_map_first(&map, &seg);
  EXPECT_EQ(seg.bus_address, sg[0].dma_address);
  // This releases the scatter list's own mappings, so no platform_dma_unmap_sg may follow.
  kqor_sgl_dma_unmap(l);
  EXPECT_EQ(platform_dma_live_mappings(dev_), 0u);
  kqor_sgl_destroy(l);
}

TEST_F(Sgl, SliceExamples) {
  Pages mem(4);
  kqor_sgl *l = alloc(4);
  ASSERT_EQ(kqor_sgl_map_bytes(l, mem.at(0), 3 * 4096), 0);
  kqor_dma_map map;
  ASSERT_EQ(kqor_sgl_dma_map(l, &map, KQOR_SGL_DIR_TO_DEVICE), 3);
  EXPECT_EQ(map.size, 3u * 4096);
  EXPECT_EQ(map.count, 3u);
  // skip is the offset into the first vector used, trunc the bytes left over in the last. For
  // offset 3000 and length 3000, vector 0 gives its last 1096 bytes and vector 1 the remaining
  // 1904, leaving 4096 - 1904 = 2192. For offset 5000, skip is 5000 - 4096 = 904 and trunc 4096 -
  // 904 - 3000 = 192.
  struct Case {
    uint32_t offset, length, skip, count, size, trunc;
  } cases[] = {
      {5000, 3000, 904, 1, 3000, 192},
      {3000, 3000, 3000, 2, 3000, 2192},
      {0, 3 * 4096, 0, 3, 3 * 4096, 0},
      {4096, 1, 0, 1, 1, 4095},
      {12000, 500, 12000 - 8192, 1, 288, 0},  // runs off the end: what there is
  };
  // The same record is sliced again and again: every offset counts from the start of the list, not
  // from the previous slice.
  for (const Case &c : cases) {
    ASSERT_EQ(kqor_sgl_dma_slice(l, &map, c.offset, c.length), 0);
    EXPECT_EQ(map.offset, c.offset);
    EXPECT_EQ(map.first_skip, c.skip) << c.offset;
    EXPECT_EQ(map.count, c.count) << c.offset;
    EXPECT_EQ(map.size, c.size) << c.offset;
    EXPECT_EQ(map.last_trunc, c.trunc) << c.offset;
    EXPECT_EQ(kqor_dma_map_nvecs(&map), c.count);
  }
  // Beyond the mapped bytes: only the offset, and nothing to walk.
  ASSERT_EQ(kqor_sgl_dma_slice(l, &map, 3 * 4096, 10), 0);
  EXPECT_EQ(map.offset, 3u * 4096);
  EXPECT_EQ(map.count, 0u);
  EXPECT_EQ(map.first, nullptr);
  EXPECT_EQ(kqor_dma_map_first(&map, nullptr), nullptr);
  kqor_sgl_destroy(l);
}

// Brute force: the bytes [offset, offset + length) of the list, as
// (bus address, length) runs per vector.
std::vector<std::pair<uint64_t, uint32_t>> expected_segments(const kqor_sgl *l, uint32_t offset, uint32_t length) {
  std::vector<std::pair<uint64_t, uint32_t>> out;
  // The end is computed in 64 bits, so a large offset plus length cannot wrap.
  uint64_t start = 0, end = uint64_t(offset) + length;
  for (uint32_t i = 0; i < l->num_mapped; i++) {
    uint64_t vs = start, ve = start + l->vecs[i].length;
    // Intersects the vector's range with the wanted one. With vectors of 100 and 50 bytes, offset
    // 80 and length 40, the first gives 20 bytes from its bus address + 80 and the second 20 bytes
    // from its start. Vectors outside the range leave a >= b and add nothing.
    uint64_t a = std::max<uint64_t>(vs, offset), b = std::min(ve, end);
    if (a < b) out.push_back({l->vecs[i].bus_address + (a - vs), uint32_t(b - a)});
    start = ve;
  }
  return out;
}

TEST_F(Sgl, RandomListsAgainstABruteForceModel) {
  // A fixed seed, so a failing round can be repeated.
  std::mt19937 rng(20240611);
  Pages mem(64);
  for (int round = 0; round < 200; round++) {
    uint32_t nvec = 1 + rng() % 12;
    kqor_sgl *l = alloc(nvec);
    // Shadow of the caller's bytes per piece: where they live.
    struct Piece {
      uint8_t *at;
      uint32_t len;
    };
    std::vector<Piece> pieces;
    for (uint32_t v = 0; v < nvec; v++) {
      // Each piece draws from its own group of four pages, so pieces never overlap. Twelve pieces
      // reach page 47 at most, within the 64 allocated.
      size_t page = v * 4 + rng() % 4;
      uint32_t off = rng() % 4096;
      if (rng() % 2) off &= ~7u;  // half aligned, half bounced (when unaligned)
      // At least one byte and never past the page end: offset 4095 leaves only length 1.
      uint32_t len = 1 + rng() % (4096 - off);
      ASSERT_EQ(kqor_sgl_map_page(l, mem.page_no(page), off, len), 0);
      pieces.push_back({mem.at(page, off), len});
      // The bytes are filled in after the append, so a bounced piece is right only if the copy is
      // made when the list is mapped.
      for (uint32_t k = 0; k < len; k++) pieces.back().at[k] = uint8_t(rng());
    }
    std::vector<uint8_t> flat;
    for (const Piece &p : pieces) flat.insert(flat.end(), p.at, p.at + p.len);
    uint32_t dir = rng() % 2;
    kqor_dma_map whole;
    ASSERT_EQ(kqor_sgl_dma_map(l, &whole, dir), int(nvec));
    ASSERT_EQ(whole.size, flat.size());

    for (int s = 0; s < 10; s++) {
      // Goes up to 99 bytes past the end, so empty slices occur too; the length may overrun the
      // end as well.
      uint32_t offset = rng() % (uint32_t(flat.size()) + 100);
      uint32_t length = 1 + rng() % (uint32_t(flat.size()) + 100);
      kqor_dma_map map;
      ASSERT_EQ(kqor_sgl_dma_slice(l, &map, offset, length), 0);
      auto want = expected_segments(l, offset, length);
      std::vector<std::pair<uint64_t, uint32_t>> got;
      kqor_dma_segment seg;
      for (auto *c = kqor_dma_map_first(&map, &seg); c; c = kqor_dma_map_next(&map, c, &seg))
        got.push_back({seg.bus_address, seg.length});
      ASSERT_EQ(got, want) << "round " << round << " offset " << offset << " length " << length;
      uint64_t sum = 0;
      for (auto &g : got) sum += g.second;
      EXPECT_EQ(map.size, sum);
      EXPECT_EQ(kqor_dma_map_nvecs(&map), got.size());
      // Contents are compared only when the device reads memory. The other direction is checked
      // below by writing through the whole map.
      if (dir == KQOR_SGL_DIR_TO_DEVICE && !got.empty()) {
        std::vector<uint8_t> seen = device_read(&map);
        ASSERT_EQ(seen.size(), sum);
        EXPECT_EQ(memcmp(seen.data(), flat.data() + offset, sum), 0) << "round " << round;
      }
    }
    if (dir == KQOR_SGL_DIR_FROM_DEVICE) {
      // The device fills the whole list; after the unmap every caller piece holds it.
      std::vector<uint8_t> incoming(flat.size());
      for (auto &b : incoming) b = uint8_t(rng());
      // The slices above went into their own record, so whole still describes the full list.
      device_write(&whole, incoming.data());
      // Must come before the comparison, since bounced pieces reach the caller's memory only here.
      kqor_sgl_dma_unmap(l);
      size_t at = 0;
      for (const Piece &p : pieces) {
        ASSERT_EQ(memcmp(p.at, incoming.data() + at, p.len), 0) << "round " << round;
        at += p.len;
      }
    }
    // In the rounds that were not unmapped above, this also releases the mappings, as the next
    // check confirms.
    kqor_sgl_destroy(l);
    ASSERT_EQ(platform_dma_live_mappings(dev_), 0u);
  }
}

TEST_F(Sgl, UseAfterUnmapAndFailedMappingsAreCaught) {
  // Counts the faults raised below in g_faults; the previous handler is put back at the end.
  auto old = platform_set_bus_fault_handler(record_fault);
  for (auto &f : g_faults) f = 0;
  Pages mem(2);
  kqor_sgl *l = alloc(3);
  ASSERT_EQ(kqor_sgl_map_bytes(l, mem.at(0), 8192), 0);
  kqor_dma_map map;
  ASSERT_EQ(kqor_sgl_dma_map(l, &map, KQOR_SGL_DIR_FROM_DEVICE), 2);
  kqor_dma_segment seg;
  // The bus address is saved while it is valid, to be used after the unmap as a late device write
  // would.
  kqor_sgl_phys_first(l, &seg);
  kqor_sgl_dma_unmap(l);
  uint8_t late[16] = {1};
  EXPECT_EQ(platform_dma_to_host(dev_, seg.bus_address, late, sizeof late), -14);
  EXPECT_EQ(g_faults[PLATFORM_FAULT_DMA_STALE], 1);
  // The late write carried a 1 in its first byte, so a zero here shows that nothing got through.
  EXPECT_EQ(*mem.at(0), 0);

  // A piece that cannot be mapped (length 0) undoes the mappings before it.
  ASSERT_EQ(kqor_sgl_map_page(l, mem.page_no(1), 0, 0), 0);
  EXPECT_EQ(kqor_sgl_dma_map(l, &map, KQOR_SGL_DIR_TO_DEVICE), -22);
  EXPECT_EQ(kqor_sgl_num_mapped(l), 0u);
  EXPECT_EQ(platform_dma_live_mappings(dev_), 0u);
  kqor_sgl_destroy(l);
  platform_set_bus_fault_handler(old);
}

// The request helpers accept this local type, so they work by member name: sgl, own_dma_map and
// dma_map must be called just that.
struct FakeRequest {
  kqor_sgl *sgl;
  kqor_dma_map *own_dma_map;
  kqor_dma_map *dma_map;
};
struct FakeDevice {
  kqor_pci_dev *pdev;
};

TEST_F(Sgl, RequestHelpers) {
  Pages mem(3);
  FakeDevice d{dev_};
  // The test owns this map and frees it at the end; the helpers only point dma_map at it.
  FakeRequest r{nullptr, kqor_dma_map_alloc(1, -1), nullptr};
  ASSERT_NE(r.own_dma_map, nullptr);
  // sgl starts out null and the helper creates the list. The 200 bytes from offset 4000 split into
  // 96 on the first page and 104 on the second.
  ASSERT_EQ(brellan_sgl_map_kernel_buffer(&d, &r.sgl, mem.at(0, 4000), 200), 0);
  ASSERT_NE(r.sgl, nullptr);
  EXPECT_EQ(r.sgl->max_vecs, 2u);  // one vector per page touched
  EXPECT_EQ(r.sgl->num_vecs, 2u);
  ASSERT_EQ(brellan_request_sgl_dma_map(&r, KQOR_SGL_DIR_TO_DEVICE), 0);
  EXPECT_EQ(r.dma_map, r.own_dma_map);
  EXPECT_EQ(r.dma_map->size, 200u);
  uint64_t mark = platform_klog_mark();
  kqor_sgl_dump(r.sgl, r.dma_map, "req", 0);
  EXPECT_EQ(platform_klog_count_since(mark, "<6>qorinf req map "), 1u);
  EXPECT_EQ(platform_klog_count_since(mark, "<6>qorinf req        mvec 1: vaddr: "), 1u);
  EXPECT_EQ(platform_klog_count_since(mark, "<6>qorinf req        map first skip 0"), 1u);
  EXPECT_EQ(platform_klog_count_since(mark, "<6>qorinf req        map last trunc 0"), 1u);
  brellan_request_sgl_dma_unmap(&r);
  // With 0 the list is emptied but kept for reuse; with 1, below, it is destroyed and the pointer
  // cleared.
  EXPECT_EQ(brellan_request_sgl_release(&r.sgl, 0), 0);
  ASSERT_NE(r.sgl, nullptr);
  EXPECT_EQ(r.sgl->num_vecs, 0u);
  EXPECT_EQ(brellan_request_sgl_release(&r.sgl, 1), 0);
  EXPECT_EQ(r.sgl, nullptr);
  kqor_dma_map_free(r.own_dma_map);
  EXPECT_EQ(qor_return_zero(nullptr), 0);
}

// A new list's entries are not cleared: whatever the heap left there must
// never be read. Entries scribbled over stand for that memory; appending,
// mapping, dumping, resetting and destroying must see only what was
// appended (a stale bounce flag would free a page that is not the list's,
// a stale bus address would be unmapped).
TEST_F(Sgl, EntriesPastTheUsedOnesAreNeverRead) {
  Pages mem(4);
  // With one entry only the first append fits. Three entries fill the list exactly, and 300 leave
  // 297 junk entries behind the used ones.
  for (uint32_t n : {1u, 3u, 300u}) {
    SCOPED_TRACE(n);
    kqor_sgl *l = alloc(n);
    EXPECT_EQ(l->num_vecs, 0u);
    EXPECT_EQ(l->num_mapped, 0u);
    EXPECT_EQ(kqor_sgl_size(l), 0u);
    // 0xA5 in every byte makes each field non-zero, so any read of an unused entry has a visible
    // effect.
    auto scribble = [&] { memset(static_cast<void *>(l->vecs), 0xA5, size_t(n) * sizeof(kqor_sgl_vec)); };
    scribble();
    kqor_dma_map map;
    // Mapping an empty list succeeds with 0 vectors.
    EXPECT_EQ(kqor_sgl_dma_map(l, &map, KQOR_SGL_DIR_TO_DEVICE), 0);
    EXPECT_EQ(map.first, nullptr);
    EXPECT_EQ(kqor_sgl_phys_first(l, nullptr), nullptr);
    kqor_sgl_dma_unmap(l);
    uint64_t mark = platform_klog_mark();
    kqor_sgl_dump(l, nullptr, "fresh", 0);
    EXPECT_EQ(platform_klog_count_since(mark, "<6>qorinf fresh        mvec"), 0u);
    kqor_sgl_reset(l);  // frees no stale bounce page
    // Scribbled again, so the appends meet junk even if a call above changed an entry.
    scribble();

    // Each kind of append writes its entry whole over the junk.
    ASSERT_EQ(kqor_sgl_map_page(l, mem.page_no(0), 8, 64), 0);
    EXPECT_EQ(l->vecs[0].flags, 0u);
    EXPECT_EQ(l->vecs[0].caller_page, 0u);
    EXPECT_EQ(l->vecs[0].caller_offset, 0u);
    EXPECT_EQ(l->vecs[0].caller_bus_address, 0u);
    EXPECT_EQ(l->vecs[0].bus_address, 0u);
    if (n > 1) {
      ASSERT_EQ(kqor_sgl_map_page(l, mem.page_no(1), 4, 64), 0);  // bounced
      EXPECT_EQ(l->vecs[1].flags, KQOR_SGL_VEC_BOUNCE);
      EXPECT_EQ(l->vecs[1].bus_address, 0u);
      EXPECT_EQ(l->vecs[1].caller_bus_address, 0u);
    }
    if (n > 2) {
      // The array may go out of scope before the list does nothing more with it: the mapping
      // itself passes to the list, which releases it when destroyed.
      platform_sg_entry sg[1] = {{mem.at(2), 512, 0, 0}};
      ASSERT_EQ(platform_dma_map_sg(dev_, sg, 1, PLATFORM_DMA_TO_DEVICE), 1);
      ASSERT_EQ(kqor_sgl_map_scatter(l, sg, 1), 0);
      EXPECT_EQ(l->vecs[2].flags, KQOR_SGL_VEC_HAS_BUS);
      EXPECT_EQ(l->vecs[2].page, 0u);
      EXPECT_EQ(l->vecs[2].caller_page, 0u);
      const uint32_t used = l->num_vecs;
      ASSERT_EQ(kqor_sgl_dma_map(l, &map, KQOR_SGL_DIR_TO_DEVICE), int(used));
      // The map ends at the last used entry, not at the last one allocated.
      EXPECT_EQ(map.last, &l->vecs[used - 1]);
      kqor_dma_segment seg;
      uint32_t walked = 0;
      for (auto *c = kqor_sgl_phys_first(l, &seg); c; c = kqor_sgl_phys_next(l, c, &seg)) walked++;
      EXPECT_EQ(walked, used);
      kqor_sgl_destroy(l);  // unmaps all three (the scatter entry's address too) and frees the bounce page
      EXPECT_EQ(platform_dma_live_mappings(dev_), 0u);
    } else {
      kqor_sgl_destroy(l);
    }
  }
}

}  // namespace
