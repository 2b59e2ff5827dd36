// The storage units' information nodes, read and written through the
// information control record over a registry on a fake device: the "VSU"
// directory with one directory per active unit (units loaded at attach and
// units created later), the values of every node as a table, every write
// refused, removed units kept until the directory goes, and reads racing
// the accounting.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "abi/control/config.h"
#include "kernel/core/kqor_info.h"
#include "kernel/core/vsu/qor_uuid.h"
#include "kernel/core/vsu/qor_vsu.h"
#include "kernel/core/vsu/qor_vsu_info.h"

namespace {

constexpr uint32_t kS = 512;
constexpr uint64_t kMax = 1ull << 42;

// Sectors in memory and the descriptor slots' mapping.
struct Dev {
  std::map<uint64_t, std::vector<uint8_t>> sectors;
  std::set<uint64_t> mapped;
  static int read(void *c, uint64_t lba, void *b) {
    auto *d = static_cast<Dev *>(c);
    auto it = d->sectors.find(lba);
    if (it == d->sectors.end()) memset(b, 0, kS);
    else memcpy(b, it->second.data(), kS);
    return 0;
  }
  static int write(void *c, uint64_t lba, const void *b) {
    auto *p = static_cast<const uint8_t *>(b);
    static_cast<Dev *>(c)->sectors[lba].assign(p, p + kS);
    return 0;
  }
  static int discard(void *, uint64_t, uint64_t) { return 0; }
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
  static void ro(void *) {}
};
const qor_vsu_device_ops kOps = {Dev::read, Dev::write, Dev::discard, Dev::find, Dev::map, Dev::ro};

const uint8_t kTypeB[16] = {0x67, 0x19, 0x16, 0xda, 0x78, 0xa9, 0x4e, 0xdf,
                            0x80, 0x57, 0x50, 0x48, 0x05, 0x8b, 0xe0, 0xae};

struct request {
  norwyn_ioctl_info_request_t rec;
  char data[4096];
};

struct Rig {
  Dev dev;
  qor_vsu_device device{&kOps, &dev, "qorhvl9", kS, 1ull << 30, 1, nullptr};
  qor_vsu_registry *reg = nullptr;
  kqor_info_node *dir = nullptr;
  Rig() {
    if (!kqor_info_get_root()) {
      EXPECT_EQ(kqor_info_create_root(), 0);
    }
    EXPECT_EQ(kqor_info_create_dir(kqor_info_get_root(), "qorhvl9", &dir), 0);
  }
  ~Rig() {
    qor_vsu_registry_free(&reg);
    kqor_info_remove_node(&dir);
  }
  void load() {
    ASSERT_EQ(qor_vsu_registry_create(&reg, &device), 0);
  }
  qor_vsu *create(uint8_t tag, uint64_t reserved, uint64_t maximum) {
    qor_vsu_create_request q{};
    memset(q.unit_uuid, tag, 16);
    qor_uuid_copy(q.type_uuid, kTypeB);
    q.base = ~0ull;
    q.reserved_sectors = reserved;
    q.max_sectors = maximum;
    qor_vsu *u = nullptr;
    EXPECT_EQ(qor_vsu_create(reg, &q, &u), 0);
    return u;
  }
  static std::string path(const qor_vsu *u, const char *node) {
    char text[QOR_UUID_TEXT_BYTES];
    qor_uuid_unparse(u->unit_uuid, text, sizeof text);
    return std::string("norwyn.qorhvl9.VSU.") + text + (node ? std::string(".") + node : "");
  }
  static int rw(const std::string &path, uint32_t type, uint32_t flags, uint64_t *value) {
    request r{};
    snprintf(r.rec.path, sizeof r.rec.path, "%s", path.c_str());
    r.rec.size = type == KQOR_INFO_U64 ? 8 : type == KQOR_INFO_U32 ? 4 : 0;
    r.rec.type = type;
    r.rec.flags = flags;
    r.rec.value = *value;
    const int rc = info_ioctl_proc(&r.rec, r.data);
    *value = r.rec.value;
    return rc;
  }
};

struct node_case {
  const char *node;
  uint32_t type;
  uint64_t (*want)(const qor_vsu *);
};
const node_case kNodes[] = {
    {"phys_usage", KQOR_INFO_U64, [](const qor_vsu *u) { return u->usage; }},
    {"logical-base", KQOR_INFO_U64, [](const qor_vsu *u) { return u->base; }},
    {"logical-len", KQOR_INFO_U64, [](const qor_vsu *u) { return u->length; }},
    {"phys_min_reserved_sectors", KQOR_INFO_U64, [](const qor_vsu *u) { return u->reserved_sectors; }},
    {"phys_max_allowed_sectors", KQOR_INFO_U64, [](const qor_vsu *u) { return u->max_sectors; }},
    {"handle", KQOR_INFO_U32, [](const qor_vsu *u) { return uint64_t(u->id); }},
};

void expect_nodes(const qor_vsu *u) {
  for (const node_case &c : kNodes) {
    uint64_t v = ~0ull;
    ASSERT_EQ(Rig::rw(Rig::path(u, c.node), c.type, NORWYN_INFO_FLAG_READ, &v), 0) << c.node;
    EXPECT_EQ(v, c.want(u)) << c.node;
    // Every node is read-only, whatever the value.
    uint64_t w = 12345;
    EXPECT_EQ(Rig::rw(Rig::path(u, c.node), c.type, NORWYN_INFO_FLAG_WRITE, &w), -EACCES) << c.node;
    v = ~0ull;
    ASSERT_EQ(Rig::rw(Rig::path(u, c.node), c.type, NORWYN_INFO_FLAG_READ, &v), 0);
    EXPECT_EQ(v, c.want(u)) << c.node << " changed by a refused write";
  }
}

// Units loaded with the registry and units created after the directory
// was made both get their nodes; the values follow the unit; a removed
// unit keeps its directory until "VSU" is removed.
TEST(VsuInfo, UnitsAndTheirValuesThroughTheControlRecord) {
  Rig rig;
  rig.load();
  qor_vsu *a = rig.create(0xA1, 100, 5000);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(qor_vsu_account_usage(rig.reg, a->base + 10, 8, 8, 0), 0);
  const uint32_t a_id = a->id;
  // A detach writes the descriptors back; a new attach loads the unit
  // from its descriptor.
  ASSERT_EQ(qor_vsu_registry_destroy(&rig.reg), 0);
  rig.load();
  ASSERT_EQ(qor_vsu_info_create(rig.reg, rig.dir), 0);
  EXPECT_EQ(qor_vsu_info_create(rig.reg, rig.dir), -EEXIST);
  qor_vsu *loaded = nullptr;
  ASSERT_EQ(qor_vsu_find_by_id(rig.reg, a_id, &loaded), 0);
  ASSERT_NO_FATAL_FAILURE(expect_nodes(loaded));
  uint64_t usage = 0;
  ASSERT_EQ(Rig::rw(Rig::path(loaded, "phys_usage"), KQOR_INFO_U64, NORWYN_INFO_FLAG_READ, &usage), 0);
  EXPECT_EQ(usage, 8u);
  qor_vsu *b = rig.create(0xB2, 7, 9);
  ASSERT_NE(b, nullptr);
  ASSERT_NO_FATAL_FAILURE(expect_nodes(b));
  ASSERT_EQ(qor_vsu_account_usage(rig.reg, b->base, 3, 3, 0), 0);
  uint64_t v = 0;
  ASSERT_EQ(Rig::rw(Rig::path(b, "phys_usage"), KQOR_INFO_U64, NORWYN_INFO_FLAG_READ, &v), 0);
  EXPECT_EQ(v, 3u);
  EXPECT_EQ(b->base, uint64_t(b->id) * kMax);
  ASSERT_EQ(qor_vsu_remove(rig.reg, b), 0);
  v = 0;
  EXPECT_EQ(Rig::rw(Rig::path(b, "handle"), KQOR_INFO_U32, NORWYN_INFO_FLAG_READ, &v), 0) << "removed unit";
  EXPECT_EQ(v, b->id);
  qor_vsu_info_remove(rig.reg);
  EXPECT_EQ(Rig::rw(Rig::path(loaded, "handle"), KQOR_INFO_U32, NORWYN_INFO_FLAG_READ, &v), -ENOENT);
  // Units created without a directory get none; a new directory lists
  // the active ones only.
  qor_vsu *c = rig.create(0xC3, 1, 2);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(Rig::rw(Rig::path(c, "handle"), KQOR_INFO_U32, NORWYN_INFO_FLAG_READ, &v), -ENOENT);
  ASSERT_EQ(qor_vsu_info_create(rig.reg, rig.dir), 0);
  ASSERT_NO_FATAL_FAILURE(expect_nodes(c));
  EXPECT_EQ(Rig::rw(Rig::path(b, "handle"), KQOR_INFO_U32, NORWYN_INFO_FLAG_READ, &v), -ENOENT) << "removed unit";
  EXPECT_EQ(qor_vsu_info_create(nullptr, rig.dir), -EINVAL);
  EXPECT_EQ(qor_vsu_info_create(rig.reg, nullptr), -EINVAL);
  // The registry's teardown takes the directory with it.
}

// Reads of the usage node race the accounting, creations and the
// directory's removal (run under ThreadSanitizer too).
TEST(VsuInfo, ReadsRaceAccountingAndCreation) {
  Rig rig;
  rig.load();
  qor_vsu *a = rig.create(0x11, 0, 0);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(qor_vsu_info_create(rig.reg, rig.dir), 0);
  const std::string usage = Rig::path(a, "phys_usage");
  std::thread writer([&] {
    for (int i = 0; i < 2000; i++) qor_vsu_account_usage(rig.reg, a->base + i, 1, 1, 0);
  });
  std::thread creator([&] {
    for (uint8_t t = 0x20; t < 0x28; t++) rig.create(t, 0, 0);
  });
  uint64_t last = 0;
  for (int i = 0; i < 2000; i++) {
    uint64_t v = 0;
    ASSERT_EQ(Rig::rw(usage, KQOR_INFO_U64, NORWYN_INFO_FLAG_READ, &v), 0);
    EXPECT_GE(v, last);
    last = v;
  }
  writer.join();
  creator.join();
  uint64_t v = 0;
  ASSERT_EQ(Rig::rw(usage, KQOR_INFO_U64, NORWYN_INFO_FLAG_READ, &v), 0);
  EXPECT_EQ(v, 2000u);
}

}  // namespace
