// Virtual storage units over a fake device: creation, lookups, accounting
// and removal across a reload, refused creations, and which descriptor
// blocks a load accepts. Descriptors are checked with a decoder written
// from the block layout.
#include <gtest/gtest.h>

#include <cstring>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <set>
#include <string>
#include <vector>

#include "kernel/core/pstore/qor_pps.h"
#include "kernel/core/pstore/qor_pps_client.h"
#include "kernel/core/vsu/qor_uuid.h"
#include "kernel/core/vsu/qor_vsu.h"
#include "kernel/core/vsu/qor_vsu_migrate.h"

namespace {

// Runs a registry of storage units against devices kept in memory and checks both what its calls
// return and the raw bytes they leave behind. A Reg puts a registry on top of a Dev, whose
// callbacks store sectors, mapped addresses and discards that a test can inspect or plant
// beforehand. The Dev outlives the Reg, so opening a second Reg on it replays a load from what the
// first one wrote. The byte helpers build and decode blocks without the registry's own code, and
// the parameter store tests share the same sectors. The last test swaps in a device that several
// threads can drive at once.
constexpr uint32_t kS = 512;
// Sector of slot 0's descriptor; slot n has its own at kDesc + n, so slot 5 is found at kDesc + 5.
constexpr uint64_t kDesc = 0xFFFFFFFAF5C000ull;
// Both the longest unit and the distance between slots: a unit whose base is left to the registry
// starts at its slot number times kMax, and a length of 0 yields kMax.
constexpr uint64_t kMax = 1ull << 42;

// Backing state for the callbacks, which get it as their untyped first argument. Writing a sector
// does not mark it mapped: the two sets are independent, so a test that plants a descriptor by
// hand must also add its address to mapped if the slot search is to pass over it. No callback
// takes an address out of mapped, which is why a slot once taken stays taken.
struct Dev {
  std::map<uint64_t, std::vector<uint8_t>> sectors;
  std::set<uint64_t> mapped;
  std::vector<std::pair<uint64_t, uint64_t>> discards;
  bool read_only = false;
  bool fail_write = false;

  static int read(void *c, uint64_t lba, void *b) {
    auto *d = static_cast<Dev *>(c);
    auto it = d->sectors.find(lba);
    // A sector never written reads as zeros, so a fresh Dev loads as a registry without units
    // rather than failing.
    if (it == d->sectors.end())
      memset(b, 0, kS);
    else
      memcpy(b, it->second.data(), kS);
    return 0;
  }
  static int write(void *c, uint64_t lba, const void *b) {
    auto *d = static_cast<Dev *>(c);
    if (d->fail_write) return -EIO;
    auto *p = static_cast<const uint8_t *>(b);
    d->sectors[lba].assign(p, p + kS);
    return 0;
  }
  static int discard(void *c, uint64_t lba, uint64_t n) {
    static_cast<Dev *>(c)->discards.push_back({lba, n});
    return 0;
  }
  // Returns the lowest unmapped address in [first, first + n) and leaves *lba alone when all n are
  // taken. It does not claim the address; that takes a separate map call.
  static int find(void *c, uint64_t first, uint64_t n, uint64_t *lba) {
    auto *d = static_cast<Dev *>(c);
    for (uint64_t i = 0; i < n; i++)
      if (!d->mapped.count(first + i)) {
        *lba = first + i;
        return 0;
      }
    return -ENOSPC;
  }
  static int map(void *c, uint64_t lba) {
    static_cast<Dev *>(c)->mapped.insert(lba);
    return 0;
  }
  static void ro(void *c) { static_cast<Dev *>(c)->read_only = true; }
};

const qor_vsu_device_ops kOps = {Dev::read, Dev::write, Dev::discard, Dev::find, Dev::map, Dev::ro};

const uint8_t kTypeA[16] = {0x91, 0x7e, 0x7d, 0xbf, 0x06, 0x4b, 0x42, 0x22,
                            0xa2, 0x6e, 0xf5, 0x7e, 0x21, 0xd7, 0x5a, 0x11};
const uint8_t kTypeB[16] = {0x67, 0x19, 0x16, 0xda, 0x78, 0xa9, 0x4e, 0xdf,
                            0x80, 0x57, 0x50, 0x48, 0x05, 0x8b, 0xe0, 0xae};

// Reads n bytes, at most 8, as a little-endian number by starting at the highest byte: 49 0C 09 75
// grows through 0x75, 0x7509 and 0x75090C to 0x75090C49.
uint64_t le(const std::vector<uint8_t> &b, size_t at, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; i--) v = v << 8 | b[at + i];
  return v;
}
// The inverse of le: stores the low n bytes of v, lowest first, and drops anything above them. n
// must not exceed 8, since a shift by 64 is undefined.
void put(std::vector<uint8_t> &b, size_t at, uint64_t v, int n) {
  for (int i = 0; i < n; i++) b[at + i] = (uint8_t)(v >> (8 * i));
}

// A descriptor block as the layout gives it.
std::vector<uint8_t> block(uint8_t uuid_seed, uint64_t base, uint64_t length, const uint8_t *type = kTypeB) {
  std::vector<uint8_t> b(kS, 0);
  put(b, 0, 0x75090C49u, 4);
  put(b, 4, 2, 4);
  put(b, 8, 144, 4);
  put(b, 16, kS, 4);
  memcpy(&b[64], type, 16);
  // Sixteen consecutive values from the seed, the same scheme as Reg::create, so equal seeds mean
  // equal identities and different seeds different ones.
  for (int i = 0; i < 16; i++) b[80 + i] = (uint8_t)(uuid_seed + i);
  put(b, 96, base, 8);
  put(b, 104, length, 8);
  put(b, 112, 100, 8);
  put(b, 120, 200, 8);
  put(b, 128, 7, 8);
  return b;
}

// Ties a registry to a scope. Destruction writes usage back to the device, so the Dev, and the
// parameter store if one is given, must outlive it. A refused load shows up in rc, and r may then
// be null, so tests check rc before using r.
struct Reg {
  Dev *dev;
  qor_vsu_registry *r = nullptr;
  int rc;
  explicit Reg(Dev *d, uint64_t sectors = 1ull << 40, qor_pps *pps = nullptr) : dev(d) {
    qor_vsu_device m = {&kOps, d, "wyc0", kS, sectors, 1, pps};
    rc = qor_vsu_registry_create(&r, &m);
  }
  ~Reg() { qor_vsu_registry_destroy(&r); }
  int create(uint8_t seed, uint64_t length = 0, uint64_t reserved = 10, qor_vsu **u = nullptr,
             const uint8_t *type = kTypeB) {
    qor_vsu_create_request q = {};
    for (int i = 0; i < 16; i++) q.unit_uuid[i] = (uint8_t)(seed + i);
    memcpy(q.type_uuid, type, 16);
    // This value asks the registry to choose the base from the slot it assigns.
    q.base = UINT64_MAX;
    q.length = length;
    q.reserved_sectors = reserved;
    // Keeps the maximum apart from the reservation, so that a descriptor with the two fields
    // swapped would be noticed: 20 reserved gives 40.
    q.max_sectors = 2 * reserved;
    qor_vsu *got = nullptr;
    int rc = qor_vsu_create(r, &q, &got);
    if (u) *u = got;
    return rc;
  }
};

TEST(Vsu, UuidText) {
  char t[QOR_UUID_TEXT_BYTES];
  qor_uuid_unparse(kTypeB, t, sizeof(t));
  EXPECT_STREQ(t, "671916da-78a9-4edf-8057-5048058be0ae");
  // Nine bytes hold eight characters and the terminator, so the text is cut off but still
  // terminated.
  char shortbuf[9];
  qor_uuid_unparse(kTypeB, shortbuf, sizeof(shortbuf));
  EXPECT_STREQ(shortbuf, "671916da");
}

TEST(Vsu, CreateLookupAccountRemoveAcrossReload) {
  Dev dev;
  {
    Reg g(&dev);
    ASSERT_EQ(g.rc, 0);
    qor_vsu *u0, *u1, *u2;
    ASSERT_EQ(g.create(0x10, 0, 10, &u0), 0);
    ASSERT_EQ(g.create(0x20, 1000, 20, &u1), 0);
    ASSERT_EQ(g.create(0x30, 0, 30, &u2), 0);
    EXPECT_EQ(u0->id, 0u);
    EXPECT_EQ(u1->base, kMax);
    EXPECT_EQ(u2->length, kMax);
    EXPECT_EQ(g.r->total_reserved, 60u);
    ASSERT_EQ(dev.discards.size(), 3u);
    // Each creation discards the new unit's whole range; the second one covers 1000 sectors from
    // kMax.
    EXPECT_EQ(dev.discards[1], std::make_pair(kMax, (uint64_t)1000));
    // Slot 1's descriptor, decoded from the layout.
    const auto &b = dev.sectors.at(kDesc + 1);
    EXPECT_EQ(le(b, 0, 4), 0x75090C49u);
    EXPECT_EQ(le(b, 4, 4), 2u);
    EXPECT_EQ(le(b, 8, 4), 144u);
    EXPECT_EQ(le(b, 16, 4), kS);
    EXPECT_EQ(memcmp(&b[64], kTypeB, 16), 0);
    EXPECT_EQ(b[80], 0x20);
    EXPECT_EQ(le(b, 96, 8), kMax);
    EXPECT_EQ(le(b, 104, 8), 1000u);
    EXPECT_EQ(le(b, 112, 8), 20u);
    EXPECT_EQ(le(b, 120, 8), 40u);

    struct Range {
      uint64_t lba, count;
      int rc;
      uint32_t id;
    } ranges[] = {
        {5, 10, 0, 0},
        {kMax + 999, 1, 0, 1},
        {kMax + 999, 2, -EINVAL, 0},          // crosses the unit's end
        {kMax + 1000, 1, -ENOENT, 0},         // between units
        {kMax + 10, UINT64_MAX, -EINVAL, 0},  // wraps
        {0xFFFFFF00000000ull, 1, -ENOENT, 0},
    };
    for (const Range &c : ranges) {
      SCOPED_TRACE(c.lba);
      qor_vsu *u = nullptr;
      EXPECT_EQ(qor_vsu_find_by_range(g.r, c.lba, c.count, &u), c.rc);
      if (!c.rc) {
        EXPECT_EQ(u->id, c.id);
      }
    }
    // The fourth argument is a signed change and the last one marks an eviction. Here 12 - 5
    // leaves a usage of 7, with the 5 also added to evicted. The metadata address is accepted but
    // charged to no unit, and the range crossing the unit's end is refused without changing either
    // counter.
    EXPECT_EQ(qor_vsu_account_usage(g.r, kMax + 1, 4, 12, 0), 0);
    EXPECT_EQ(qor_vsu_account_usage(g.r, kMax + 1, 4, -5, 1), 0);
    EXPECT_EQ(qor_vsu_account_usage(g.r, 0xFFFFFF00000010ull, 1, 99, 0), 0);
    EXPECT_EQ(qor_vsu_account_usage(g.r, kMax + 999, 2, 1, 0), -EINVAL);
    EXPECT_EQ(u1->usage, 7u);
    EXPECT_EQ(u1->evicted, 5u);
    EXPECT_EQ(qor_vsu_account_usage(g.r, 3, 1, -50, 1), 0);
    EXPECT_EQ(u0->usage, 0u);  // never below zero
    EXPECT_FALSE(qor_vsu_is_over_limit(g.r, kMax));
    // 7 + 13 = 20 just meets the 20 sectors reserved and already counts as over the limit,
    // although the maximum is 40. An address that belongs to no unit, such as kMax + 5000, is
    // reported as over the limit too.
    EXPECT_EQ(qor_vsu_account_usage(g.r, kMax, 1, 13, 0), 0);
    EXPECT_TRUE(qor_vsu_is_over_limit(g.r, kMax));
    EXPECT_TRUE(qor_vsu_is_over_limit(g.r, kMax + 5000));

    // Walk in base order.
    uint64_t cursor = 0;
    qor_vsu *u = nullptr;
    std::vector<uint32_t> walked;
    // The cursor carries the position between calls and ends at UINT64_MAX once no unit is left.
    for (int rc = qor_vsu_first(g.r, &cursor, &u); rc == 0; rc = qor_vsu_next(g.r, &cursor, &u))
      walked.push_back(u->id);
    EXPECT_EQ(walked, (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_EQ(cursor, UINT64_MAX);

    ASSERT_EQ(qor_vsu_remove(g.r, u0), 0);
    EXPECT_EQ(qor_vsu_remove(g.r, u0), -ENOENT);
    EXPECT_EQ(qor_vsu_find_by_id(g.r, 0, &u), -ENOENT);
    // Removal is recorded on the device by a zeroed type at byte 64, which is what makes a later
    // load skip the slot.
    EXPECT_TRUE(qor_uuid_is_null(&dev.sectors.at(kDesc)[64]));
    EXPECT_EQ(g.r->total_reserved, 50u);
  }
  // The first registry was destroyed at the end of the block above, so everything seen from here
  // on was read from the device's sectors.
  Reg g(&dev);
  ASSERT_EQ(g.rc, 0);
  qor_vsu *u = nullptr;
  EXPECT_EQ(qor_vsu_find_by_id(g.r, 0, &u), -ENOENT);
  ASSERT_EQ(qor_vsu_find_by_id(g.r, 1, &u), 0);
  EXPECT_EQ(u->usage, 20u);  // written back at destroy
  EXPECT_EQ(g.r->total_reserved, 50u);
  // The removed unit's slot is not handed out again.
  ASSERT_EQ(g.create(0x40, 0, 1, &u), 0);
  // Slots 0, 1 and 2 are all still in dev.mapped, so the search arrives at 3.
  EXPECT_EQ(u->id, 3u);
}

TEST(Vsu, RefusedCreations) {
  Dev dev;
  // A device of only 1000 sectors makes the reservation limit reachable below.
  Reg g(&dev, 1000);
  ASSERT_EQ(g.rc, 0);
  ASSERT_EQ(g.create(0x10, 0, 10), 0);
  qor_vsu_create_request q = {};
  q.zero = 1;
  memcpy(q.type_uuid, kTypeB, 16);
  EXPECT_EQ(qor_vsu_create(g.r, &q, nullptr), -252);
  q.zero = 0;
  // Differs from the device's 512-byte sectors; 0 leaves the size unstated, as Reg::create does.
  q.sector_bytes = 4096;
  EXPECT_EQ(qor_vsu_create(g.r, &q, nullptr), -EINVAL);
  q.sector_bytes = 0;
  q.base = kMax;  // touches unit 0's range [0, 2^42] at its end
  q.length = 5;
  q.unit_uuid[0] = 0x77;
  EXPECT_EQ(qor_vsu_create(g.r, &q, nullptr), -EINVAL);
  EXPECT_EQ(g.create(0x20, 0, 10, nullptr, kTypeA), -EINVAL);
  EXPECT_EQ(g.create(0x20, kMax + 1), -EFBIG);
  EXPECT_EQ(g.create(0x10), -EEXIST);
  EXPECT_EQ(g.create(0x20, 0, 991), -EFBIG);  // 10 + 991 > 1000 sectors
  // The slot is mapped before its descriptor is written, so the failed write uses up a slot, yet
  // the unit and its 5 reserved sectors must not remain in the registry's totals.
  dev.fail_write = true;
  EXPECT_EQ(g.create(0x20, 0, 5), -EIO);
  dev.fail_write = false;
  EXPECT_EQ(g.r->count, 1);
  EXPECT_EQ(g.r->total_reserved, 10u);
  // Slots are never reused: 64 in all (one went to the failed creation).
  int made = 1;
  while (g.create((uint8_t)(0x30 + made), 0, 0) == 0) made++;
  // made starts at 1 for the unit already there. Of 64 slots one was lost to the failed write,
  // which leaves 62 more creations. They reserve nothing, so it is the slots that run out and not
  // the capacity.
  EXPECT_EQ(made, 63);
  EXPECT_EQ(g.create(0xF0, 0, 0), -ENOSPC);
}

// A unit loaded from the media at another slot's base keeps that range:
// a creation placed there is refused instead of overlapping it.
TEST(Vsu, CreationNeverOverlapsALoadedUnit) {
  Dev dev;
  dev.sectors[kDesc + 5] = block(1, 0, 100);  // slot 5 holds the range of slot 0
  // Without this the slot search would consider slot 5 free, because planting the sector does not
  // map it.
  dev.mapped.insert(kDesc + 5);
  Reg g(&dev);
  ASSERT_EQ(g.rc, 0);
  EXPECT_EQ(g.create(0x40, 0, 1), -EINVAL);
  EXPECT_EQ(g.r->count, 1);
  qor_vsu *u = nullptr;
  ASSERT_EQ(g.create(0x60, 0, 1, &u), 0);  // slot 0 stays mapped: slot 1
  EXPECT_EQ(u->base, kMax);
}

TEST(Vsu, WhichDescriptorsALoadAccepts) {
  // Each case plants descriptors in a fresh Dev and states the outcome of the load: accepted,
  // refused as a whole with -EINVAL, or completed with the device switched to read-only and
  // perhaps fewer units than descriptors.
  struct Case {
    const char *what;
    void (*make)(Dev &);
    int rc;
    bool read_only;
    int units;
  } cases[] = {
      {"two good units",
       [](Dev &d) {
         d.sectors[kDesc] = block(1, 0, 100);
         d.sectors[kDesc + 5] = block(2, kMax * 5, 100);
       },
       0, false, 2},
      {"version 3 loads read-only",
       [](Dev &d) {
         auto b = block(1, 0, 100);
         put(b, 4, 3, 4);
         d.sectors[kDesc] = b;
       },
       0, true, 1},
      {"bad magic",
       [](Dev &d) {
         auto b = block(1, 0, 100);
         put(b, 0, 0x1234, 4);
         d.sectors[kDesc] = b;
       },
       -EINVAL, false, 0},
      {"bad size",
       [](Dev &d) {
         auto b = block(1, 0, 100);
         put(b, 8, 128, 4);
         d.sectors[kDesc] = b;
       },
       -EINVAL, false, 0},
      {"unknown type",
       [](Dev &d) {
         auto b = block(1, 0, 100);
         // Flipping one bit turns 0x67 into 0x66, which matches neither known type and is not the
         // all-zero type of a removed slot.
         b[64] ^= 1;
         d.sectors[kDesc] = b;
       },
       -EINVAL, false, 0},
      {"removed slot",
       [](Dev &d) {
         auto b = block(1, 0, 100);
         memset(&b[64], 0, 16);
         d.sectors[kDesc] = b;
       },
       0, false, 0},
      {"differing sector size",
       [](Dev &d) {
         auto b = block(1, 0, 100);
         // Such a unit is left out, but the load itself succeeds and the device becomes read-only.
         put(b, 16, 4096, 4);
         d.sectors[kDesc] = b;
       },
       0, true, 0},
      {"duplicate unit uuid",
       [](Dev &d) {
         d.sectors[kDesc] = block(1, 0, 100);
         d.sectors[kDesc + 1] = block(1, kMax, 100);
       },
       0, true, 1},
      {"ranges overlap",
       [](Dev &d) {
         d.sectors[kDesc] = block(1, 0, 100);
         // [50, 150) runs into [0, 100) of slot 0. Unlike a duplicate identity, this refuses the
         // whole load.
         d.sectors[kDesc + 1] = block(2, 50, 100);
       },
       -EINVAL, false, 0},
      {"range reaches the metadata", [](Dev &d) { d.sectors[kDesc] = block(1, 0xFFFFFEFFFFFF00ull, 0x200); }, -EINVAL,
       false, 0},
      {"range wraps", [](Dev &d) { d.sectors[kDesc] = block(1, 10, UINT64_MAX); }, -EINVAL, false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Dev dev;
    c.make(dev);
    Reg g(&dev);
    EXPECT_EQ(g.rc, c.rc);
    EXPECT_EQ(dev.read_only, c.read_only);
    // A refused load may leave no registry at all, which counts as zero units.
    EXPECT_EQ(g.r ? g.r->count : 0, c.units);
  }
}

// The parameter store over the same fake device's sectors.
int pps_read(void *c, uint64_t at, uint32_t n, void *b) {
  // The store counts in sectors and moves n at a time, while Dev handles one, so the buffer
  // advances by kS bytes per step.
  for (uint32_t i = 0; i < n; i++) Dev::read(c, at + i, static_cast<uint8_t *>(b) + i * kS);
  return 0;
}
int pps_write(void *c, uint64_t at, uint32_t n, const void *b) {
  for (uint32_t i = 0; i < n; i++) Dev::write(c, at + i, static_cast<const uint8_t *>(b) + i * kS);
  return 0;
}
const qor_pps_media_ops kPpsOps = {pps_read, pps_write, nullptr};

// Builds the older table: a 16-byte header with version and entry count, then 56-byte entries, so
// entry 2 starts at 16 + 112 = 128. Each pair gives an entry's state, where 0 is inactive, and its
// type number. Length and usage depend on the index, so a migrated unit can be traced to its
// entry: entry 2 has length 1002 and usage 5.
std::vector<uint8_t> old_table(uint32_t version, const std::vector<std::pair<uint32_t, uint32_t>> &state_type) {
  std::vector<uint8_t> t(16 + 56 * state_type.size(), 0);
  put(t, 0, version, 4);
  put(t, 4, state_type.size(), 4);
  for (size_t i = 0; i < state_type.size(); i++) {
    size_t at = 16 + 56 * i;
    put(t, at, state_type[i].first, 4);
    put(t, at + 4, state_type[i].second, 4);
    for (int k = 0; k < 16; k++) t[at + 8 + k] = (uint8_t)(0x50 + 16 * i + k);
    put(t, at + 24, 1000 + i, 8);
    put(t, at + 32, 10, 8);
    put(t, at + 40, 20, 8);
    put(t, at + 48, 3 + i, 8);
  }
  return t;
}

TEST(Vsu, MigratesTheOlderTableFromTheParameterStore) {
  struct Case {
    const char *what;
    std::vector<uint8_t> table;
    int rc;
    std::vector<uint32_t> slots;
  } cases[] = {
      {"three entries, the second inactive", old_table(3, {{1, 2}, {0, 2}, {1, 1}}), 0, {0, 2}},
      {"version 2", old_table(2, {{1, 2}}), -EINVAL, {}},
      {"unknown type", old_table(3, {{1, 7}}), -EINVAL, {}},
      {"count beyond the value",
       [] {
         auto t = old_table(3, {{1, 2}, {1, 2}});
         // Claims three entries, which need 184 bytes, while the value holds only the 128 bytes of
         // two.
         put(t, 4, 3, 4);
         return t;
       }(),
       -EINVAL,
       {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Dev dev;
    qor_pps *pps = nullptr;
    qor_pps_media m = {&kPpsOps, &dev, "wyc0", kS, 0xFFFFFFFFF70000ull, 200};
    ASSERT_EQ(qor_pps_start(&pps, &m), 0);
    uint16_t client = 0;
    // The value has to be stored under the client the migration itself uses, and before the
    // registry is created, because creation is what performs the migration.
    ASSERT_EQ(qor_pps_client_id_get(pps, qor_vsu_migration_identity, &client), 0);
    qor_pps_key key = {client, 1, 0, 1};
    ASSERT_EQ(qor_pps_set_value(pps, &key, c.table.data(), (uint32_t)c.table.size()), 0);
    {
      Reg g(&dev, 1ull << 40, pps);
      EXPECT_EQ(g.rc, c.rc);
      std::vector<uint32_t> slots;
      for (int i = 0; g.r && i < g.r->count; i++) slots.push_back(g.r->table[i].unit->id);
      EXPECT_EQ(slots, c.slots);
      if (!c.rc) {
        qor_vsu *u = nullptr;
        ASSERT_EQ(qor_vsu_find_by_id(g.r, 2, &u), 0);
        // An entry keeps its index as its slot even when an earlier one is inactive, so the third
        // entry gets id 2 and that slot's base.
        EXPECT_EQ(u->base, 2 * kMax);
        EXPECT_EQ(u->length, 1002u);
        EXPECT_EQ(u->usage, 5u);
        EXPECT_EQ(memcmp(u->type_uuid, kTypeA, 16), 0);
      }
    }
    uint32_t size = 0;
    // Asking with no buffer only probes for the value: -EFBIG means it is still there, -ENOENT
    // that it is gone. A refused migration must leave the old table in place.
    int left = qor_pps_get_value(pps, &key, nullptr, 0, &size);
    EXPECT_EQ(left, c.rc ? -EFBIG : -ENOENT);  // deleted only after a migration
    qor_pps_stop(&pps);
  }
}

}  // namespace

namespace {

// A device whose slot mapping writes, as the storage device's does: the
// write takes a while and its completion accounts usage, which takes the
// registry's lock. Thread-safe.
struct SlowDev {
  // Guards mapped only. find and map lock it separately, so two threads could be given the same
  // free slot between the calls; keeping the pair together is up to the registry.
  std::mutex mu;
  std::set<uint64_t> mapped;
  qor_vsu_registry *reg = nullptr;

  static SlowDev *of(void *c) { return static_cast<SlowDev *>(c); }
  static int read(void *, uint64_t, void *b) {
    memset(b, 0, kS);
    return 0;
  }
  static int write(void *, uint64_t, const void *) { return 0; }
  static int discard(void *, uint64_t, uint64_t) { return 0; }
  static int find(void *c, uint64_t first, uint64_t n, uint64_t *lba) {
    std::lock_guard<std::mutex> g(of(c)->mu);
    for (uint64_t i = 0; i < n; i++)
      if (!of(c)->mapped.count(first + i)) {
        *lba = first + i;
        return 0;
      }
    return -ENOSPC;
  }
  static int map(void *c, uint64_t lba) {
    // The sleep stretches the gap between finding a slot and marking it, and mu is not held
    // meanwhile, so other threads can reach find in that time.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    {
      // This inner scope releases mu before the accounting call below, so the thread does not hold
      // mu while it waits for the registry's lock.
      std::lock_guard<std::mutex> g(of(c)->mu);
      of(c)->mapped.insert(lba);
    }
    // The write's completion: the slot is metadata, so nothing changes,
    // but the registry's lock is taken.
    return qor_vsu_account_usage(of(c)->reg, lba, 1, 1, 0);
  }
};

const qor_vsu_device_ops kSlowOps = {SlowDev::read, SlowDev::write, SlowDev::discard, SlowDev::find, SlowDev::map,
                                     nullptr};

}  // namespace

// Creations from several threads over a device whose slot mapping writes
// (and so takes the registry's lock from its completion): none waits on
// itself, every unit gets a slot of its own, and of two creations of the
// same identity exactly one succeeds.
TEST(Vsu, ConcurrentCreationsTakeDistinctSlots) {
  SlowDev dev;
  qor_vsu_device m = {&kSlowOps, &dev, "wyc0", kS, 1ull << 40, 1, nullptr};
  qor_vsu_registry *reg = nullptr;
  ASSERT_EQ(qor_vsu_registry_create(&reg, &m), 0);
  // Must be set before the first creation maps a slot, since map passes this pointer on to the
  // accounting call.
  dev.reg = reg;
  constexpr int kThreads = 8;
  // The initial 1 is neither 0 nor -EEXIST, so a result that was never stored fails the check
  // below. Each thread writes only its own elements, so the vectors need no lock, and they are
  // read after the joins.
  std::vector<int> rc(2 * kThreads, 1);
  std::vector<uint32_t> ids(2 * kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2 * kThreads; t++)
    threads.emplace_back([&, t] {
      qor_vsu_create_request q = {};
      // Threads t and t + kThreads ask for the same identity.
      for (int i = 0; i < 16; i++) q.unit_uuid[i] = uint8_t(0x10 * (t % kThreads) + i);
      memcpy(q.type_uuid, kTypeB, 16);
      q.base = UINT64_MAX;
      q.length = 1000;
      qor_vsu *u = nullptr;
      rc[t] = qor_vsu_create(reg, &q, &u);
      if (rc[t] == 0) ids[t] = u->id;
    });
  for (auto &t : threads) t.join();
  std::set<uint32_t> slots;
  for (int t = 0; t < kThreads; t++) {
    const int a = rc[t], b = rc[t + kThreads];
    // Threads 3 and 11, for example, both ask for the identity 0x30 to 0x3F. Either may win, so
    // the check accepts both orders and takes the slot number from the winner.
    EXPECT_TRUE((a == 0 && b == -EEXIST) || (a == -EEXIST && b == 0)) << t << ": " << a << " " << b;
    slots.insert(a == 0 ? ids[t] : ids[t + kThreads]);
  }
  // A slot handed out twice would collapse in the set and leave fewer than eight.
  EXPECT_EQ(slots.size(), size_t(kThreads));
  EXPECT_EQ(reg->count, kThreads);
  uint64_t cursor = 0;
  qor_vsu *u = nullptr;
  int walked = 0;
  for (int r = qor_vsu_first(reg, &cursor, &u); r == 0; r = qor_vsu_next(reg, &cursor, &u)) walked++;
  EXPECT_EQ(walked, kThreads);
  qor_vsu_registry_destroy(&reg);
}
