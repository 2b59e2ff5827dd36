// The parameter store over an image in memory: round trips across a
// restart, which copy a start loads from damaged media, refused changes
// that write nothing, failed saves, and power cuts at every sector of a
// save. The copies are checked with a decoder written from the layout.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kernel/core/pstore/qor_pps.h"
#include "kernel/core/pstore/qor_pps_client.h"
#include "kernel/core/pstore/qor_pps_enum.h"
#include "platform/klog.h"

namespace {

constexpr uint32_t kS = 512;
constexpr uint64_t kStart = 0xFFFFFFFFF70000ull;
constexpr uint64_t kRange = 164;  // two 32-sector copies and 100 value sectors

// Sector image with fault injection. A write persists its sectors in the
// order first, last, then the rest, the worst order a device may choose;
// after the power cut nothing more reaches the image.
struct Image {
  std::map<uint64_t, std::vector<uint8_t>> sectors;
  int writes = 0;
  int fail_write = -1;  // this write call answers -EIO, nothing written
  long cut_after = -1;  // sectors still persisted before the power goes
  bool cut = false;

  std::vector<uint8_t> sector(uint64_t at) const {
    auto it = sectors.find(at);
    return it == sectors.end() ? std::vector<uint8_t>(kS, 0) : it->second;
  }
  bool persist(uint64_t at, const uint8_t *b) {
    if (cut_after == 0) cut = true;
    if (cut) return false;
    if (cut_after > 0) cut_after--;
    sectors[at].assign(b, b + kS);
    return true;
  }
  static int read(void *ctx, uint64_t at, uint32_t n, void *buf) {
    auto *im = static_cast<Image *>(ctx);
    for (uint32_t i = 0; i < n; i++) memcpy(static_cast<uint8_t *>(buf) + i * kS, im->sector(at + i).data(), kS);
    return 0;
  }
  static int write(void *ctx, uint64_t at, uint32_t n, const void *buf) {
    auto *im = static_cast<Image *>(ctx);
    int call = im->writes++;
    if (call == im->fail_write || im->cut) return -EIO;
    auto *b = static_cast<const uint8_t *>(buf);
    std::vector<uint32_t> order = {0};
    if (n > 1) order.push_back(n - 1);
    for (uint32_t i = 1; i + 1 < n; i++) order.push_back(i);
    for (uint32_t i : order)
      if (!im->persist(at + i, b + (size_t)i * kS)) return -EIO;
    return 0;
  }
  static int barrier(void *ctx) { return static_cast<Image *>(ctx)->cut ? -EIO : 0; }
};

const qor_pps_media_ops kOps = {Image::read, Image::write, Image::barrier};

qor_pps_key K(uint16_t client, uint16_t group, uint16_t item) { return {client, group, 0, item}; }

// A copy as the layout describes it.
struct Decoded {
  bool header_ok = false;
  std::optional<uint64_t> init_gen, end_gen;
  std::map<uint64_t, std::vector<uint8_t>> slots;  // key -> the 24 bytes after it
  bool valid() const { return header_ok && init_gen && end_gen && *init_gen == *end_gen; }
};

uint64_t le64(const uint8_t *p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = v << 8 | p[i];
  return v;
}
uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

Decoded decode(const Image &im, uint64_t copy, uint64_t copy_sectors) {
  Decoded d;
  std::vector<uint8_t> b;
  for (uint64_t i = 0; i < copy_sectors; i++) {
    auto s = im.sector(copy + i);
    b.insert(b.end(), s.begin(), s.end());
  }
  d.header_ok = le32(&b[0]) == 0x00100000u && le32(&b[4]) == 0x00010000u;
  for (size_t at = 32; at + 32 <= b.size(); at += 32) {
    uint64_t key = le64(&b[at]);
    if (key == 0) break;
    d.slots[key].assign(b.begin() + at + 8, b.begin() + at + 32);
    const uint8_t *v = &b[at + 14];
    if (key == 0x0001000100000001ull && le64(v) == 0x505053696E697430ull) d.init_gen = le64(v + 8);
    if (key == ~0ull) {
      if (le64(v) == 0x50505366696E6930ull) d.end_gen = le64(v + 8);
      break;
    }
  }
  return d;
}

struct Store {
  Image *im;
  qor_pps *p = nullptr;
  explicit Store(Image *image, uint64_t range = kRange) : im(image) {
    qor_pps_media m = {&kOps, im, "wyc0", kS, kStart, range};
    rc = qor_pps_start(&p, &m);
  }
  ~Store() { qor_pps_stop(&p); }
  int rc;
  int set(qor_pps_key k, const std::string &v) { return qor_pps_set_value(p, &k, v.data(), (uint32_t)v.size()); }
  std::optional<std::string> get(qor_pps_key k) {
    std::string buf(300000, '\0');
    uint32_t n = 0;
    int r = qor_pps_get_value(p, &k, buf.data(), (uint32_t)buf.size(), &n);
    if (r) return std::nullopt;
    return buf.substr(0, n);
  }
};

std::string pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = (char)(seed + i * 7 + i / 512);
  return s;
}

TEST(PpsStore, ValuesSurviveRestartAndCopiesAlternate) {
  Image im;
  uint64_t m = platform_klog_mark();
  std::map<uint16_t, std::string> want = {
      {1, "x"}, {2, pattern(18, 'a')}, {3, pattern(19, 'b')}, {4, pattern(1024, 'c')}, {5, pattern(5000, 'd')}};
  {
    Store s(&im);
    ASSERT_EQ(s.rc, 0);
    std::string log;
    for (auto &l : platform_klog_lines_since(m)) log += l;
    EXPECT_NE(log.find("wyc0: No PPS found. Creating new."), std::string::npos);
    EXPECT_NE(log.find("wyc0 Persistent parameter store created."), std::string::npos);
    for (auto &[item, v] : want) ASSERT_EQ(s.set(K(7, 1, item), v), 0) << item;
    ASSERT_EQ(s.set(K(7, 1, 9), "gone"), 0);
    ASSERT_EQ(qor_pps_delete_value(s.p, &(const qor_pps_key &)K(7, 1, 9)), 0);
    qor_pps_key absent = K(7, 1, 77);
    EXPECT_EQ(qor_pps_delete_value(s.p, &absent), 0);
  }
  Decoded c0 = decode(im, kStart, 32), c1 = decode(im, kStart + 32, 32);
  ASSERT_TRUE(c0.valid() && c1.valid());
  EXPECT_EQ(*c0.init_gen > *c1.init_gen ? *c0.init_gen - *c1.init_gen : *c1.init_gen - *c0.init_gen, 1u);
  const Decoded &newer = *c0.init_gen > *c1.init_gen ? c0 : c1;
  // A value of 18 bytes stays in its entry; 19 bytes take a sector.
  EXPECT_EQ(newer.slots.at(7ull << 48 | 1ull << 32 | 2)[4], QOR_PPS_TYPE_SMALL);
  EXPECT_EQ(newer.slots.at(7ull << 48 | 1ull << 32 | 3)[4], QOR_PPS_TYPE_LARGE);
  EXPECT_EQ(newer.slots.count(7ull << 48 | 1ull << 32 | 9), 0u);
  Store s(&im);
  ASSERT_EQ(s.rc, 0);
  for (auto &[item, v] : want) EXPECT_EQ(s.get(K(7, 1, item)), v) << item;
  EXPECT_FALSE(s.get(K(7, 1, 9)));
  // 64 copy sectors, and 1 + 2 + 10 value sectors reserved again.
  EXPECT_EQ(s.p->space.free_total, kRange - 64 - 13);
}

// Saves: copy 0 gen 2 (format), then alternately; 30 keys make a copy of
// two sectors. After the setup copy 0 holds A = "new" (gen 4), copy 1 holds
// A = "old" (gen 3).
struct Damaged {
  Image im;
  void setup() {
    Store s(&im);
    ASSERT_EQ(s.rc, 0);
    for (uint16_t i = 0; i < 30; i++) {
      im.fail_write = -1;
      ASSERT_EQ(qor_pps_set_value(s.p, &(const qor_pps_key &)K(9, 0, 100 + i), &i, 2), 0);
    }
    // Copy 1 now holds the newest; two more saves.
    ASSERT_EQ(s.set(K(9, 1, 1), "old"), 0);
    ASSERT_EQ(s.set(K(9, 1, 1), "new"), 0);
    ASSERT_EQ(s.p->last_copy, 0);
  }
  // The slot of key in a copy: sector and byte offset.
  std::pair<uint64_t, size_t> slot(uint64_t copy, uint64_t key) {
    for (uint64_t sec = 0; sec < 32; sec++) {
      auto b = im.sector(copy + sec);
      for (size_t at = sec ? 0 : 32; at + 32 <= kS; at += 32)
        if (le64(&b[at]) == key) return {copy + sec, at};
    }
    ADD_FAILURE() << "no slot";
    return {copy, 0};
  }
  void poke(uint64_t sector, size_t at, uint64_t v) {
    auto &b = im.sectors[sector];
    b.resize(kS);
    for (int i = 0; i < 8; i++) b[at + i] = (uint8_t)(v >> (8 * i));
  }
};

TEST(PpsStore, StartLoadsTheNewerValidCopy) {
  const uint64_t c0 = kStart, c1 = kStart + 32;
  struct Case {
    const char *what;
    void (*damage)(Damaged &);
    const char *want;  // nullptr: a new, empty store
  } cases[] = {
      {"nothing damaged", [](Damaged &) {}, "new"},
      {"copy 0 header magic", [](Damaged &d) { d.poke(kStart, 0, 0x00200000u); }, "old"},
      {"copy 1 header magic", [](Damaged &d) { d.poke(kStart + 32, 0, 0x00200000u); }, "new"},
      {"copy 0 end record magic",
       [](Damaged &d) {
         auto [s, at] = d.slot(kStart, ~0ull);
         d.poke(s, at + 14, 0x1234);
       },
       "old"},
      {"copy 0 end generation differs from init",
       [](Damaged &d) {
         auto [s, at] = d.slot(kStart, ~0ull);
         d.poke(s, at + 22, 99);
       },
       "old"},
      {"copy 0 torn: last sector never written", [](Damaged &d) { d.im.sectors.erase(d.slot(kStart, ~0ull).first); },
       "old"},
      {"copy 0 torn: a middle sector never written", [](Damaged &d) { d.im.sectors.erase(kStart + 1); }, "old"},
      {"copy 0 older generation",
       [](Damaged &d) {
         auto [s, at] = d.slot(kStart, 0x0001000100000001ull);
         d.poke(s, at + 22, 1);
         auto [e, eat] = d.slot(kStart, ~0ull);
         d.poke(e, eat + 22, 1);
       },
       "old"},
      {"copy 0 entry count beyond its copy area",
       [](Damaged &d) {
         auto [s, at] = d.slot(kStart, 0x0001000100000003ull);
         d.poke(s, at + 14, 100000);
       },
       "old"},
      {"copy 0 names copy 1 outside the range",
       [](Damaged &d) {
         auto [s, at] = d.slot(kStart, 0x0001000100000002ull);
         d.poke(s, at + 14, kStart + 4000);
       },
       "old"},
      {"both copies bad",
       [](Damaged &d) {
         d.poke(kStart, 0, 0);
         d.poke(kStart + 32, 0, 0);
       },
       nullptr},
  };
  (void)c0;
  (void)c1;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Damaged d;
    d.setup();
    c.damage(d);
    Store s(&d.im);
    ASSERT_EQ(s.rc, 0);
    auto got = s.get(K(9, 1, 1));
    if (c.want)
      EXPECT_EQ(got, std::string(c.want));
    else
      EXPECT_FALSE(got);
    // The next save goes to the copy that was not loaded and is valid.
    ASSERT_EQ(s.set(K(9, 1, 2), "z"), 0);
    Store again(&d.im);
    ASSERT_EQ(again.rc, 0);
    EXPECT_EQ(again.get(K(9, 1, 2)), std::string("z"));
    EXPECT_EQ(again.get(K(9, 1, 1)), got);
  }
}

TEST(PpsStore, LargeValueOutsideTheRangeFallsBackToTheOtherCopy) {
  Damaged d;
  d.setup();
  {
    Store s(&d.im);
    ASSERT_EQ(s.set(K(9, 1, 3), pattern(600, 'q')), 0);  // copy 1, gen 5
  }
  // Copy 1 (newest) claims its large value lies past the range.
  auto [sec, at] = d.slot(kStart + 32, 9ull << 48 | 1ull << 32 | 3);
  d.poke(sec, at + 14, kStart + kRange - 1);
  Store s(&d.im);
  ASSERT_EQ(s.rc, 0);
  EXPECT_EQ(s.p->last_copy, 0);
  EXPECT_FALSE(s.get(K(9, 1, 3)));
  EXPECT_EQ(s.get(K(9, 1, 1)), std::string("new"));
}

TEST(PpsStore, RefusedChangesWriteNothing) {
  Image im;
  Store s(&im);
  ASSERT_EQ(s.rc, 0);
  ASSERT_EQ(s.set(K(8, 0, 1), "keep"), 0);
  std::string huge(2049 * kS, 'h'), big(101 * kS, 'b');
  struct Case {
    const char *what;
    qor_pps_key key;
    const std::string *value;
    uint32_t length;
    int rc;
  } cases[] = {
      {"empty value", K(8, 0, 1), &huge, 0, -EINVAL},
      {"client 0", K(0, 0, 1), &huge, 4, -EINVAL},
      {"the store's own client", K(1, 1, 1), &huge, 16, -EINVAL},
      {"client 5", K(5, 0, 1), &huge, 4, -EINVAL},
      {"client 65531", K(65531, 0, 1), &huge, 4, -EINVAL},
      {"client 65535", K(65535, 65535, 65535), &huge, 4, -EINVAL},
      {"reserved word set", {8, 0, 1, 1}, &huge, 4, -EINVAL},
      {"more than 2048 sectors", K(8, 0, 1), &huge, (uint32_t)huge.size(), -EINVAL},
      {"more than the free sectors", K(8, 0, 1), &big, (uint32_t)big.size(), -EFBIG},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    int before = im.writes;
    EXPECT_EQ(qor_pps_set_value(s.p, &c.key, c.value->data(), c.length), c.rc);
    EXPECT_EQ(im.writes, before);
    EXPECT_EQ(s.get(K(8, 0, 1)), std::string("keep"));
  }
  qor_pps_key own = K(1, 1, 1);
  EXPECT_EQ(qor_pps_delete_value(s.p, &own), -EINVAL);
  // Fragment the value sectors so no run of 40 is left although 60 are free.
  ASSERT_EQ(s.set(K(8, 1, 1), std::string(30 * kS, 'a')), 0);
  ASSERT_EQ(s.set(K(8, 1, 2), std::string(10 * kS, 'b')), 0);
  ASSERT_EQ(s.set(K(8, 1, 3), std::string(30 * kS, 'c')), 0);
  ASSERT_EQ(s.set(K(8, 1, 4), std::string(10 * kS, 'e')), 0);
  qor_pps_key k1 = K(8, 1, 1), k3 = K(8, 1, 3);
  ASSERT_EQ(qor_pps_delete_value(s.p, &k1), 0);
  ASSERT_EQ(qor_pps_delete_value(s.p, &k3), 0);
  int before = im.writes;
  EXPECT_EQ(s.set(K(8, 2, 1), std::string(40 * kS, 'd')), -ENOSPC);
  EXPECT_EQ(im.writes, before);
  // A copy area of 32 sectors holds 511 entries: the store's 4 and 507 more.
  int added = 0, rc = 0;
  while ((rc = s.set(K(8, 3, (uint16_t)added), "v")) == 0) added++;
  EXPECT_EQ(rc, -ENOSPC);
  EXPECT_EQ(added, 511 - 4 - 3);  // "keep", (8,1,2) and (8,1,4) are there already
  EXPECT_FALSE(s.get(K(8, 3, (uint16_t)added)));
  Store again(&im);
  ASSERT_EQ(again.rc, 0);
  EXPECT_EQ(again.get(K(8, 3, (uint16_t)(added - 1))), std::string("v"));
  EXPECT_FALSE(again.get(K(8, 3, (uint16_t)added)));
}

TEST(PpsStore, NotStartedWithoutARange) {
  Image im;
  Store s(&im, 0);
  ASSERT_EQ(s.rc, 0);
  EXPECT_FALSE(qor_pps_is_started(s.p));
  EXPECT_EQ(s.set(K(8, 0, 1), "x"), -EEXIST);
  qor_pps_info info;
  EXPECT_EQ(qor_pps_get_info(s.p, &info), -ENXIO);
  EXPECT_EQ(qor_pps_format(s.p, 0), -ENXIO);
  EXPECT_EQ(im.writes, 0);
}

// A failed save leaves the store as the media holds it: the old value is
// read back, and its sectors are not given to the next value.
TEST(PpsStore, FailedSaveKeepsTheOldValue) {
  Image im;
  const std::string v1 = pattern(1500, 'v'), v2 = pattern(1500, 'w');
  Store s(&im);
  ASSERT_EQ(s.rc, 0);
  ASSERT_EQ(s.set(K(8, 0, 1), v1), 0);
  im.fail_write = im.writes + 1;  // the value's sectors go, the save fails
  EXPECT_EQ(s.set(K(8, 0, 1), v2), -EIO);
  EXPECT_EQ(s.get(K(8, 0, 1)), v1);
  im.fail_write = im.writes;  // the delete's save fails
  qor_pps_key k = K(8, 0, 1);
  EXPECT_EQ(qor_pps_delete_value(s.p, &k), -EIO);
  EXPECT_EQ(s.get(K(8, 0, 1)), v1);
  // Fill every free sector: none of them may be v1's.
  uint64_t free = s.p->space.free_total;
  ASSERT_EQ(s.set(K(8, 0, 2), std::string(free * kS, 'f')), 0);
  im.fail_write = -1;
  Store again(&im);
  ASSERT_EQ(again.rc, 0);
  EXPECT_EQ(again.get(K(8, 0, 1)), v1);
}

// A power cut at any sector of a change (value sectors, copy body, end
// record) leaves after restart either the whole old or the whole new state,
// and the copy holding the newer generation always holds the new state.
TEST(PpsStore, PowerCutLeavesOldOrNewNeverAMix) {
  Image base;
  std::map<uint16_t, std::string> old_state;
  int base_copy = -1;
  {
    Store s(&base);
    ASSERT_EQ(s.rc, 0);
    for (uint16_t i = 0; i < 40; i++) {
      old_state[i] = "old" + std::to_string(i);
      ASSERT_EQ(s.set(K(8, 0, i), old_state[i]), 0);
    }
    old_state[100] = pattern(1300, 'o');
    ASSERT_EQ(s.set(K(8, 0, 100), old_state[100]), 0);
    base_copy = s.p->last_copy;
  }
  // A small value whose entry lies in a middle sector of the three-sector
  // copy, and a large value written to new sectors.
  struct Change {
    uint16_t item;
    std::string value;
  } changes[] = {{20, "new20"}, {100, pattern(1300, 'n')}};
  for (const Change &ch : changes) {
    SCOPED_TRACE(ch.item);
    std::map<uint16_t, std::string> new_state = old_state;
    new_state[ch.item] = ch.value;
    bool saw_old = false, saw_new = false;
    for (long cut = 0; cut < 20; cut++) {
      SCOPED_TRACE(cut);
      Image im = base;
      {
        Store s(&im);
        ASSERT_EQ(s.rc, 0);
        im.cut_after = cut;
        s.set(K(8, 0, ch.item), ch.value);
      }
      bool cut_hit = im.cut;
      im.cut = false;
      im.cut_after = -1;
      Store s(&im);
      ASSERT_EQ(s.rc, 0);
      std::map<uint16_t, std::string> got;
      for (auto &[item, v] : old_state) {
        auto g = s.get(K(8, 0, item));
        ASSERT_TRUE(g) << item;
        got[item] = *g;
      }
      if (got == old_state) {
        saw_old = true;
        EXPECT_EQ(s.p->last_copy, base_copy) << "the new copy loaded with old contents";
      } else if (got == new_state) {
        saw_new = true;
        EXPECT_NE(s.p->last_copy, base_copy);
      } else {
        ADD_FAILURE() << "a mix of old and new";
      }
      if (!cut_hit) break;
    }
    EXPECT_TRUE(saw_old);
    EXPECT_TRUE(saw_new);
  }
}

// Client identities get rising ids from 6 after the highest in use and
// survive a restart; a failed save assigns nothing.
TEST(PpsStore, ClientIdentities) {
  Image im;
  uint8_t a[16], b[16], c[16], got[16];
  for (int i = 0; i < 16; i++) a[i] = (uint8_t)i, b[i] = (uint8_t)(0x40 + i), c[i] = (uint8_t)(0x80 + i);
  uint16_t id = 0;
  {
    Store s(&im);
    ASSERT_EQ(s.rc, 0);
    EXPECT_EQ(qor_pps_client_id_find(s.p, a, &id), -ENOENT);
    ASSERT_EQ(qor_pps_client_id_get(s.p, a, &id), 0);
    EXPECT_EQ(id, 6);
    ASSERT_EQ(qor_pps_client_id_get(s.p, b, &id), 0);
    EXPECT_EQ(id, 7);
    ASSERT_EQ(qor_pps_client_id_get(s.p, a, &id), 0);
    EXPECT_EQ(id, 6);
    im.fail_write = im.writes;
    EXPECT_EQ(qor_pps_client_id_get(s.p, c, &id), -EIO);
    EXPECT_EQ(qor_pps_client_id_find(s.p, c, &id), -ENOENT);
  }
  Store s(&im);
  ASSERT_EQ(s.rc, 0);
  ASSERT_EQ(qor_pps_client_id_find(s.p, b, &id), 0);
  EXPECT_EQ(id, 7);
  ASSERT_EQ(qor_pps_client_uuid_get(s.p, 7, got), 0);
  EXPECT_EQ(memcmp(got, b, 16), 0);
  EXPECT_EQ(qor_pps_client_uuid_get(s.p, 8, got), -ENOENT);
  ASSERT_EQ(qor_pps_client_id_delete(s.p, 7), 0);
  EXPECT_EQ(qor_pps_client_id_delete(s.p, 7), -ENOENT);
  EXPECT_EQ(qor_pps_client_id_find(s.p, b, &id), -ENOENT);
  ASSERT_EQ(qor_pps_client_id_get(s.p, c, &id), 0);
  EXPECT_EQ(id, 7);  // after the highest id in use, 6
}

}  // namespace

namespace {

std::vector<uint64_t> walk(qor_pps *p, qor_pps_cursor c) {
  std::vector<uint64_t> keys;
  for (int rc = qor_pps_first_key(p, &c); rc == 0 && keys.size() < 100; rc = qor_pps_next_key(p, &c))
    keys.push_back(uint64_t(c.found.client) << 48 | uint64_t(c.found.group) << 32 | c.found.item);
  return keys;
}

constexpr uint64_t key_of(uint64_t client, uint64_t group, uint64_t item) { return client << 48 | group << 32 | item; }

}  // namespace

// Enumeration by mode over a store holding keys of three clients (and the
// store's own, under reserved client 1, and a client identity): what each
// walk finds, in order.
TEST(PpsStore, EnumerationModes) {
  Image im;
  Store s(&im);
  ASSERT_EQ(s.rc, 0);
  for (auto k : {K(6, 0, 1), K(7, 1, 1), K(7, 1, 2), K(7, 3, 9), K(9, 0, 4), K(65530, 2, 2)})
    ASSERT_EQ(s.set(k, "v"), 0);
  const uint8_t identity[16] = {1, 2, 3};
  uint16_t id = 0;
  ASSERT_EQ(qor_pps_client_id_get(s.p, identity, &id), 0);
  struct {
    uint32_t mode;
    uint16_t client, group;
    std::vector<uint64_t> keys;
  } cases[] = {
      // every key, item by item (mode 5 continues from the position)
      {5, 0, 0, {key_of(6, 0, 1), key_of(7, 1, 1), key_of(7, 1, 2), key_of(7, 3, 9), key_of(9, 0, 4), key_of(65530, 2, 2)}},
      // one entry per client
      {1, 0, 0, {key_of(6, 0, 1), key_of(7, 1, 1), key_of(9, 0, 4), key_of(65530, 2, 2)}},
      // one entry per group from client 7 on: a step past the client's last
      // group goes on with the first entry after it
      {2, 7, 0, {key_of(7, 1, 1), key_of(7, 3, 9), key_of(9, 0, 4), key_of(65530, 2, 2)}},
      // client 7 item by item
      {4, 7, 0, {key_of(7, 1, 1), key_of(7, 1, 2), key_of(7, 3, 9)}},
      // group 1 of client 7
      {3, 7, 1, {key_of(7, 1, 1), key_of(7, 1, 2)}},
      // a group without entries, and an unknown mode
      {3, 7, 2, {}},
      {0, 7, 1, {}},
      {6, 7, 1, {}},
  };
  for (auto &c : cases) {
    qor_pps_cursor cur{};
    cur.mode = c.mode;
    cur.start_client = c.client;
    cur.start_group = c.group;
    EXPECT_EQ(walk(s.p, cur), c.keys) << "mode " << c.mode << " client " << c.client << " group " << c.group;
  }
}

// A cursor handed back with a position past the end, an upside-down range
// or a range outside the store ends the walk; it never reads outside the
// dictionary.
TEST(PpsStore, EnumerationRefusesBogusCursors) {
  Image im;
  Store s(&im);
  ASSERT_EQ(s.rc, 0);
  ASSERT_EQ(s.set(K(7, 1, 1), "v"), 0);
  ASSERT_EQ(s.set(K(7, 1, 2), "w"), 0);
  qor_pps_cursor c{};
  c.mode = 4;
  c.start_client = 7;
  ASSERT_EQ(qor_pps_first_key(s.p, &c), 0);
  struct {
    uint32_t position;
    uint64_t start, end;
  } bogus[] = {{0xFFFFFFFFu, c.range_start, c.range_end},
               {c.position, c.range_end, c.range_start},
               {c.position, key_of(8, 0, 0), key_of(9, 0, 0)}};
  for (auto &b : bogus) {
    qor_pps_cursor x = c;
    x.position = b.position;
    x.range_start = b.start;
    x.range_end = b.end;
    EXPECT_EQ(qor_pps_next_key(s.p, &x), -ENOENT) << b.position << " " << b.start << " " << b.end;
  }
  qor_pps_cursor ok = c;
  ASSERT_EQ(qor_pps_next_key(s.p, &ok), 0);
  EXPECT_EQ(ok.found.item, 2);
  qor_pps_cursor none{};
  none.mode = 1;
  EXPECT_EQ(qor_pps_first_key(nullptr, &none), -ENOENT);
}
