// The storage device's parameter store and storage units end to end over
// the module host's formattable model card: the store's codes on an
// attached device (values inside an entry and in sectors, short buffers,
// enumeration, client identities), values kept across a detach, a host
// restart and a new attach; the unit codes on a cache-format device as a
// table of steps, and unit usage counted from writes through the disk file
// and kept across a detach and a new attach.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "abi/control/control.h"
#include "format_host_fixture.h"
#include "lib/qor/uwyc_control.h"
#include "platform/client/wire_client.h"

namespace {

constexpr uint32_t kDetached = 1, kAttached = 6;
constexpr uint32_t kStoreSectors = 256;
constexpr uint64_t kMaxUnit = 1ull << 42;

size_t count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// A store request record with the bytes that follow it in the caller's
// memory (the value of a SET, the buffer of a GET).
struct keyed {
  norwyn_ioctl_pps_key_t rec{};
  uint8_t data[8192]{};
};

class device_store_host : public format_host_fixture {
 protected:
  void TearDown() override {
    if (cd_) uwyc_close_control_device(cd_, nullptr);
    cd_ = nullptr;
    format_host_fixture::TearDown();
  }
  void Open() {
    if (cd_) uwyc_close_control_device(cd_, nullptr);
    int reason = 0;
    cd_ = uwyc_open_control_device("/dev/wyc0", &reason);
    ASSERT_NE(cd_, nullptr) << reason << "\n" << module_host().log();
  }
  int ioctl(unsigned long code, void *arg) { return int(rux_dev_ioctl(cd_->fd, code, arg)); }
  norwyn_ioctl_state_t state() {
    norwyn_ioctl_state_t st = {};
    EXPECT_EQ(ioctl(NORWYN_IOCTL_GET_STATE, &st), 0);
    return st;
  }
  bool wait_detached() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < end) {
      const norwyn_ioctl_state_t st = state();
      if (st.client_kind == 0 && st.client_state == kDetached) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // A format with a parameter store of kStoreSectors, to its end.
  void Format(bool cache) {
    norwyn_ioctl_capacity_t cap = {};
    cap.sector_size = 512;
    ASSERT_EQ(ioctl(NORWYN_IOCTL_GET_CAPACITY, &cap), 0);
    norwyn_ioctl_format_t f = {};
    f.sector_size = 512;
    f.capacity_sectors = cap.default_format_bytes / 512;
    f.pps_sectors = kStoreSectors;
    f.eb_index_type = 1;
    f.cache_format = cache ? 2 : 1;
    f.sparse_format = 1;
    for (int i = 0; i < 16; i++) f.volume_id[i] = uint8_t(0x40 + i);
    ASSERT_EQ(ioctl(NORWYN_IOCTL_FORMAT, &f), 0) << module_host().log();
    ASSERT_TRUE(wait_detached()) << module_host().log();
  }
  void Attach(uint32_t flags = 0) {
    ASSERT_EQ(ioctl(NORWYN_IOCTL_ATTACH, &flags), 0) << module_host().log();
    ASSERT_EQ(state().client_state, kAttached);
  }
  void Detach() {
    uint32_t flags = 0;
    ASSERT_EQ(ioctl(NORWYN_IOCTL_DETACH, &flags), 0) << module_host().log();
  }
  // A clean stop of the host and a start without the automatic attach.
  void Restart() {
    if (cd_) uwyc_close_control_device(cd_, nullptr);
    cd_ = nullptr;
    ASSERT_EQ(module_host().stop(SIGTERM), 0) << module_host().log();
    ASSERT_TRUE(module_host().start(rux_test::host_binary(), root().dir(), {"auto_attach=0"}) &&
                module_host().wait_ready())
        << module_host().log();
    ASSERT_NO_FATAL_FAILURE(Open());
  }

  int set(norwyn_ioctl_pps_key_fields_t key, const std::vector<uint8_t> &value) {
    keyed k;
    k.rec.key = key;
    k.rec.value_size = uint32_t(value.size());
    if (!value.empty()) std::memcpy(k.data, value.data(), value.size());
    return ioctl(NORWYN_IOCTL_PPS_SET, &k);
  }
  // The value under key through a buffer of `buffer` bytes: its answer,
  // the size reported and the bytes after the record.
  int get(norwyn_ioctl_pps_key_fields_t key, uint32_t buffer, uint32_t *size, std::vector<uint8_t> *out) {
    keyed k;
    std::memset(k.data, 0xEE, sizeof k.data);
    k.rec.key = key;
    k.rec.buffer_size = buffer;
    int rc = ioctl(NORWYN_IOCTL_PPS_GET, &k);
    *size = k.rec.value_size;
    if (out) out->assign(k.data, k.data + (buffer < sizeof k.data ? buffer : sizeof k.data));
    return rc;
  }
  int del(norwyn_ioctl_pps_key_fields_t key) {
    norwyn_ioctl_pps_key_t k = {};
    k.key = key;
    return ioctl(NORWYN_IOCTL_PPS_DELETE, &k);
  }

  uwyc_control_device *cd_ = nullptr;
};

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = uint8_t(seed + i * 7 + (i >> 8));
  return v;
}

// Every store and unit code answers -ENODEV while the pipeline has no
// storage device.
TEST_F(device_store_host, CodesWithoutADeviceAnswerNoDevice) {
  ASSERT_NO_FATAL_FAILURE(Open());
  uint8_t rec[400] = {};
  const unsigned long codes[] = {NORWYN_IOCTL_PPS_GET_INFO,  NORWYN_IOCTL_PPS_FORMAT,    NORWYN_IOCTL_PPS_SET,
                                 NORWYN_IOCTL_PPS_GET,       NORWYN_IOCTL_PPS_DELETE,    NORWYN_IOCTL_PPS_ENUMERATE,
                                 NORWYN_IOCTL_PPS_LOOKUP,    NORWYN_IOCTL_PPS_CLIENT_ID, NORWYN_IOCTL_VSU_CREATE,
                                 NORWYN_IOCTL_VSU_REMOVE,    NORWYN_IOCTL_VSU_GET_INFO,  NORWYN_IOCTL_VSU_LOOKUP,
                                 NORWYN_IOCTL_VSU_CLEAN,     NORWYN_IOCTL_VSU_GET_USAGE};
  // A SET of one byte, so the value's size is not what refuses it.
  reinterpret_cast<norwyn_ioctl_pps_key_t *>(rec)->value_size = 1;
  for (unsigned long code : codes) EXPECT_EQ(ioctl(code, rec), -ENODEV) << std::hex << code;
}

// The format-capacity record carries the media health (percent of good
// chips in the LEB map), detached and attached.
TEST_F(device_store_host, FormatCapacityCarriesMediaHealth) {
  ASSERT_NO_FATAL_FAILURE(Open());
  norwyn_ioctl_format_capacity_t cap = {};
  ASSERT_NO_FATAL_FAILURE(Format(false));
  for (bool attached : {false, true}) {
    SCOPED_TRACE(attached ? "attached" : "detached");
    if (attached) { ASSERT_NO_FATAL_FAILURE(Attach()); }
    cap = {};
    EXPECT_EQ(ioctl(NORWYN_IOCTL_GET_FORMAT_CAPACITY, &cap), 0);
    EXPECT_EQ(cap.flags & 1u, 1u);
    EXPECT_EQ(cap.health, 100u) << "every chip of the model card is good";
    EXPECT_GT(cap.capacity, 0u);
  }
  ASSERT_NO_FATAL_FAILURE(Detach());
}

// The store's codes on an attached device, and what survives a detach, a
// host restart and the next attach (through the metadata checkpoint).
TEST_F(device_store_host, StoreCodesAndValuesAcrossRestart) {
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_NO_FATAL_FAILURE(Format(false));
  ASSERT_NO_FATAL_FAILURE(Attach());
  EXPECT_EQ(count(module_host().log(), "No PPS found. Creating new."), 1u) << module_host().log();
  EXPECT_EQ(count(module_host().log(), "Persistent parameter store created."), 1u);

  norwyn_ioctl_pps_info_t info = {};
  ASSERT_EQ(ioctl(NORWYN_IOCTL_PPS_GET_INFO, &info), 0);
  EXPECT_EQ(info.words[0], 0x00100000u);
  EXPECT_EQ(info.words[1], 512u);
  EXPECT_EQ(info.words[4], 18u);
  const uint32_t own_entries = info.words[2];

  // Values inside an entry (up to 18 bytes) and in sectors (19 bytes on).
  struct value_case {
    norwyn_ioctl_pps_key_fields_t key;
    size_t bytes;
  } values[] = {
      {{7, 1, 0, 1}, 4}, {{7, 1, 0, 2}, 18}, {{7, 1, 0, 3}, 19}, {{7, 2, 0, 1}, 1024}, {{9, 0, 0, 5}, 1500},
  };
  uint8_t seed = 1;
  for (auto &v : values) EXPECT_EQ(set(v.key, pattern(v.bytes, seed++)), 0) << v.bytes;
  ASSERT_EQ(ioctl(NORWYN_IOCTL_PPS_GET_INFO, &info), 0);
  EXPECT_EQ(info.words[2], own_entries + 5);

  // Refused sets write nothing: the store's own client, a reserved word,
  // an empty value.
  EXPECT_EQ(set({1, 1, 0, 1}, pattern(4, 0)), -EINVAL);
  EXPECT_EQ(set({7, 1, 3, 1}, pattern(4, 0)), -EINVAL);
  EXPECT_EQ(set({7, 1, 0, 9}, {}), -EINVAL);

  auto check_values = [&](const char *when) {
    SCOPED_TRACE(when);
    uint8_t s = 1;
    for (auto &v : values) {
      uint32_t size = 0;
      std::vector<uint8_t> got;
      EXPECT_EQ(get(v.key, 4096, &size, &got), 0) << v.bytes;
      EXPECT_EQ(size, v.bytes);
      got.resize(v.bytes);
      EXPECT_EQ(got, pattern(v.bytes, s++)) << v.bytes;
    }
  };
  check_values("attached");

  // A buffer of 0 bytes, or one too short, learns the size; nothing after
  // the record is written.
  for (uint32_t buffer : {0u, 1023u}) {
    uint32_t size = 0;
    std::vector<uint8_t> got;
    EXPECT_EQ(get({7, 2, 0, 1}, buffer, &size, &got), 0) << buffer;
    EXPECT_EQ(size, 1024u);
    for (uint8_t b : got) ASSERT_EQ(b, 0xEE) << buffer;
  }
  uint32_t size = 0;
  EXPECT_EQ(get({7, 1, 0, 77}, 64, &size, nullptr), -ENOENT);
  // Sizes named by the caller are bounded by what the store can hold: a
  // value larger than its largest is refused before anything is read, and
  // a buffer of 4 GiB is served like one of the largest value.
  {
    keyed k;
    k.rec.key = {7, 1, 0, 50};
    k.rec.value_size = 0xFFFFFFFFu;
    EXPECT_EQ(ioctl(NORWYN_IOCTL_PPS_SET, &k), -EINVAL);
    k.rec.value_size = 2049u * 512u;
    EXPECT_EQ(ioctl(NORWYN_IOCTL_PPS_SET, &k), -EINVAL);
    std::vector<uint8_t> got;
    EXPECT_EQ(get({7, 1, 0, 1}, 0xFFFFFFFFu, &size, &got), 0);
    EXPECT_EQ(size, 4u);
    got.resize(4);
    EXPECT_EQ(got, pattern(4, 1));
  }

  // Enumeration of client 7 by group, then item by item within group 1.
  norwyn_ioctl_pps_iter_t it = {};
  it.mode = 2;
  it.start_client_id = 7;
  ASSERT_EQ(ioctl(NORWYN_IOCTL_PPS_ENUMERATE, &it), 0);
  EXPECT_EQ(it.found.client_id, 7);
  EXPECT_EQ(it.found.group, 1);
  EXPECT_EQ(it.found.item, 1);
  EXPECT_EQ(it.value_length, 4u);
  ASSERT_EQ(ioctl(NORWYN_IOCTL_PPS_LOOKUP, &it), 0);  // mode 2: the next group
  EXPECT_EQ(it.found.group, 2);
  EXPECT_EQ(it.value_length, 1024u);
  it = {};
  it.mode = 3;
  it.start_client_id = 7;
  it.start_group = 1;
  std::vector<uint16_t> items;
  for (int rc = ioctl(NORWYN_IOCTL_PPS_ENUMERATE, &it); rc == 0; rc = ioctl(NORWYN_IOCTL_PPS_LOOKUP, &it))
    items.push_back(it.found.item);
  EXPECT_EQ(items, (std::vector<uint16_t>{1, 2, 3}));
  // Every key, the store's own passed over: clients 7 and 9.
  it = {};
  it.mode = 1;
  std::vector<uint16_t> clients;
  for (int rc = ioctl(NORWYN_IOCTL_PPS_ENUMERATE, &it); rc == 0; rc = ioctl(NORWYN_IOCTL_PPS_LOOKUP, &it))
    clients.push_back(it.found.client_id);
  EXPECT_EQ(clients, (std::vector<uint16_t>{7, 9}));

  // Client identities: assigned from 6, found again, read back; an unknown
  // operation is refused with the record copied back.
  norwyn_ioctl_pps_client_t cl = {};
  for (int i = 0; i < 16; i++) cl.identity[i] = uint8_t(0xA0 + i);
  cl.operation = 2;
  EXPECT_EQ(ioctl(NORWYN_IOCTL_PPS_CLIENT_ID, &cl), -ENOENT);
  cl.operation = 3;
  ASSERT_EQ(ioctl(NORWYN_IOCTL_PPS_CLIENT_ID, &cl), 0);
  EXPECT_EQ(cl.client_id, 6);
  cl.client_id = 0;
  cl.operation = 2;
  ASSERT_EQ(ioctl(NORWYN_IOCTL_PPS_CLIENT_ID, &cl), 0);
  EXPECT_EQ(cl.client_id, 6);
  norwyn_ioctl_pps_client_t back = {};
  back.operation = 1;
  back.client_id = 6;
  ASSERT_EQ(ioctl(NORWYN_IOCTL_PPS_CLIENT_ID, &back), 0);
  EXPECT_EQ(std::memcmp(back.identity, cl.identity, 16), 0);
  back.operation = 5;
  back.reserved4 = 0x1234;
  EXPECT_EQ(ioctl(NORWYN_IOCTL_PPS_CLIENT_ID, &back), -EINVAL);
  EXPECT_EQ(back.reserved4, 0x1234u);

  // The units' codes need a cache-format device.
  norwyn_ioctl_vsu_lookup_t lk = {};
  EXPECT_EQ(ioctl(NORWYN_IOCTL_VSU_LOOKUP, &lk), -ENXIO);

  ASSERT_NO_FATAL_FAILURE(Detach());
  ASSERT_NO_FATAL_FAILURE(Restart());
  ASSERT_NO_FATAL_FAILURE(Attach());
  EXPECT_EQ(count(module_host().log(), "Found valid PPS in copy"), 1u) << module_host().log();
  check_values("after a restart");
  cl.client_id = 0;
  cl.operation = 2;
  ASSERT_EQ(ioctl(NORWYN_IOCTL_PPS_CLIENT_ID, &cl), 0);
  EXPECT_EQ(cl.client_id, 6);

  // A deleted value stays deleted; its neighbours stay.
  EXPECT_EQ(del({7, 2, 0, 1}), 0);
  EXPECT_EQ(del({7, 2, 0, 1}), 0) << "deleting an absent key answers the save";
  ASSERT_NO_FATAL_FAILURE(Detach());
  ASSERT_NO_FATAL_FAILURE(Restart());
  ASSERT_NO_FATAL_FAILURE(Attach());
  EXPECT_EQ(get({7, 2, 0, 1}, 4096, &size, nullptr), -ENOENT);
  std::vector<uint8_t> got;
  EXPECT_EQ(get({9, 0, 0, 5}, 4096, &size, &got), 0);
  got.resize(1500);
  EXPECT_EQ(got, pattern(1500, 5));

  // A format of the store empties it, client identities included, and
  // its sectors are given out again.
  norwyn_ioctl_pps_format_t fmt = {};
  ASSERT_EQ(ioctl(NORWYN_IOCTL_PPS_FORMAT, &fmt), 0);
  ASSERT_EQ(ioctl(NORWYN_IOCTL_PPS_GET_INFO, &info), 0);
  EXPECT_EQ(info.words[2], own_entries);
  EXPECT_EQ(get({9, 0, 0, 5}, 4096, &size, nullptr), -ENOENT);
  cl.operation = 2;
  EXPECT_EQ(ioctl(NORWYN_IOCTL_PPS_CLIENT_ID, &cl), -ENOENT);
  EXPECT_EQ(set({9, 0, 0, 6}, pattern(3000, 6)), 0);
  ASSERT_NO_FATAL_FAILURE(Detach());
  ASSERT_NO_FATAL_FAILURE(Restart());
  ASSERT_NO_FATAL_FAILURE(Attach());
  EXPECT_EQ(get({9, 0, 0, 5}, 4096, &size, nullptr), -ENOENT);
  EXPECT_EQ(get({9, 0, 0, 6}, 4096, &size, &got), 0);
  got.resize(3000);
  EXPECT_EQ(got, pattern(3000, 6));
  ASSERT_NO_FATAL_FAILURE(Detach());
}

// A set or a delete whose save fails (the device came up read-only, so
// the store's writes are refused) answers the failure and leaves the old
// value, in memory and on the media.
TEST_F(device_store_host, FailedSavesKeepTheOldValue) {
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_NO_FATAL_FAILURE(Format(false));
  ASSERT_NO_FATAL_FAILURE(Attach());
  const norwyn_ioctl_pps_key_fields_t small = {8, 1, 0, 1}, large = {8, 1, 0, 2};
  ASSERT_EQ(set(small, pattern(8, 3)), 0);
  ASSERT_EQ(set(large, pattern(2000, 4)), 0);
  ASSERT_NO_FATAL_FAILURE(Detach());
  ASSERT_NO_FATAL_FAILURE(Restart());
  // Exposed and read-only (attach flags bits 0 and 6).
  ASSERT_NO_FATAL_FAILURE(Attach(1u | 64u));
  auto check = [&](const char *when) {
    SCOPED_TRACE(when);
    uint32_t size = 0;
    std::vector<uint8_t> got;
    EXPECT_EQ(get(small, 4096, &size, &got), 0);
    got.resize(8);
    EXPECT_EQ(got, pattern(8, 3));
    EXPECT_EQ(get(large, 4096, &size, &got), 0);
    got.resize(2000);
    EXPECT_EQ(got, pattern(2000, 4));
  };
  check("read-only");
  EXPECT_LT(set(small, pattern(8, 9)), 0);
  EXPECT_LT(set(large, pattern(3000, 9)), 0);
  EXPECT_LT(set({8, 1, 0, 3}, pattern(40, 9)), 0);
  EXPECT_LT(del(small), 0);
  uint32_t size = 0;
  EXPECT_EQ(get({8, 1, 0, 3}, 4096, &size, nullptr), -ENOENT) << "a new key whose save failed is not kept";
  check("after the failed saves");
  ASSERT_NO_FATAL_FAILURE(Detach());
  ASSERT_NO_FATAL_FAILURE(Restart());
  ASSERT_NO_FATAL_FAILURE(Attach());
  check("after a restart");
  ASSERT_NO_FATAL_FAILURE(Detach());
}

// The unit codes on a cache-format device, as a table of steps.
TEST_F(device_store_host, StorageUnitCodes) {
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_NO_FATAL_FAILURE(Format(true));
  ASSERT_NO_FATAL_FAILURE(Attach());

  auto uuid_of = [](uint8_t n) {
    std::vector<uint8_t> u(16);
    for (int i = 0; i < 16; i++) u[i] = uint8_t(n * 16 + i);
    return u;
  };
  enum op { create, remove, info, first, next, clean, usage };
  struct step {
    op what;
    uint32_t arg;        // create: type; others: unit id
    uint8_t uuid;        // create
    uint64_t length;     // create: logical length
    uint64_t reserve;    // create: reserved sectors
    int rc;
    uint32_t id;         // the unit id answered (create, first, next)
    uint64_t base;       // info: base; first/next: the cursor (end of the unit)
    const char *why;
  } steps[] = {
      {create, 1, 1, 0, 0, -EINVAL, 0, 0, "type A units cannot be created"},
      {create, 3, 1, 0, 0, -EINVAL, 0, 0, "an unknown type"},
      {create, 2, 1, kMaxUnit + 1, 0, -EFBIG, 0, 0, "longer than the largest unit"},
      {create, 2, 1, 0, 1000, 0, 0, 0, "length 0: the largest unit, slot 0"},
      {create, 2, 1, 4096, 0, -EEXIST, 0, 0, "the same unit identity again"},
      {create, 2, 2, 8192, 500, 0, 1, 0, "a second unit, slot 1"},
      {info, 0, 0, 0, 0, 0, 0, 0, "unit 0 at base 0"},
      {info, 1, 0, 0, 0, 0, 0, kMaxUnit, "unit 1 at its slot's base"},
      {info, 7, 0, 0, 0, -ENOENT, 0, 0, "no unit 7"},
      {first, 0, 0, 0, 0, 0, 0, kMaxUnit, "the walk starts at unit 0"},
      {next, 0, 0, 0, 0, 0, 1, kMaxUnit + 8192, "then unit 1"},
      {next, 0, 0, 0, 0, -ENOENT, 0, ~0ull, "then the end"},
      {usage, 1, 0, 0, 0, 0, 0, 0, "nothing written yet"},
      {clean, 1, 0, 0, 0, 0, 0, 0, "cleaning an empty unit"},
      {remove, 0, 0, 0, 0, 0, 0, 0, "unit 0 goes"},
      {remove, 0, 0, 0, 0, -ENOENT, 0, 0, "and only once"},
      {info, 0, 0, 0, 0, -ENOENT, 0, 0, "a removed unit is not found"},
      {usage, 0, 0, 0, 0, -ENOENT, 0, 0, "nor counted"},
      {clean, 0, 0, 0, 0, -ENOENT, 0, 0, "nor cleaned"},
      {first, 0, 0, 0, 0, 0, 1, kMaxUnit + 8192, "the walk starts at unit 1 now"},
      {create, 2, 3, 100, 0, 0, 2, 0, "a removed slot is not reused"},
  };
  uint64_t cursor = 0;
  for (const step &s : steps) {
    SCOPED_TRACE(s.why);
    switch (s.what) {
      case create: {
        norwyn_ioctl_vsu_create_t c = {};
        const std::vector<uint8_t> u = uuid_of(s.uuid);
        std::memcpy(c.uuid, u.data(), 16);
        c.type = s.arg;
        c.logical_length = s.length;
        c.reserved_sectors = s.reserve;
        c.max_sectors = 1ull << 30;
        c.id = 0xFFFF;
        EXPECT_EQ(ioctl(NORWYN_IOCTL_VSU_CREATE, &c), s.rc);
        if (s.rc == 0) { EXPECT_EQ(c.id, s.id); }
        break;
      }
      case remove:
      case clean: {
        norwyn_ioctl_vsu_id_t r = {s.arg, 0};
        EXPECT_EQ(ioctl(s.what == remove ? NORWYN_IOCTL_VSU_REMOVE : NORWYN_IOCTL_VSU_CLEAN, &r), s.rc);
        break;
      }
      case info: {
        norwyn_ioctl_vsu_info_t i = {};
        i.id = s.arg;
        EXPECT_EQ(ioctl(NORWYN_IOCTL_VSU_GET_INFO, &i), s.rc);
        if (s.rc == 0) {
          EXPECT_EQ(i.type, 2u);
          EXPECT_EQ(i.sector_size, 512u);
          EXPECT_EQ(i.logical_base, s.base);
          EXPECT_EQ(std::memcmp(i.uuid, uuid_of(uint8_t(s.arg + 1)).data(), 16), 0);
          EXPECT_EQ(i.logical_length, s.arg == 0 ? kMaxUnit : 8192u);
          EXPECT_EQ(i.reserved_sectors, s.arg == 0 ? 1000u : 500u);
        }
        break;
      }
      case first:
      case next: {
        norwyn_ioctl_vsu_lookup_t l = {};
        l.mode = s.what == first ? 0 : 1;
        l.cursor = cursor;
        EXPECT_EQ(ioctl(NORWYN_IOCTL_VSU_LOOKUP, &l), s.rc);
        if (s.rc == 0) { EXPECT_EQ(l.id, s.id); }
        EXPECT_EQ(l.cursor, s.base);
        cursor = l.cursor;
        break;
      }
      case usage: {
        norwyn_ioctl_vsu_usage_t u = {};
        u.id = s.arg;
        u.phys_usage = 99;
        EXPECT_EQ(ioctl(NORWYN_IOCTL_VSU_GET_USAGE, &u), s.rc);
        if (s.rc == 0) { EXPECT_EQ(u.phys_usage, 0u); }
        break;
      }
    }
  }

  // The units are kept across a detach, a restart and a new attach.
  ASSERT_NO_FATAL_FAILURE(Detach());
  ASSERT_NO_FATAL_FAILURE(Restart());
  ASSERT_NO_FATAL_FAILURE(Attach());
  norwyn_ioctl_vsu_lookup_t l = {};
  std::vector<uint32_t> ids;
  for (int rc = ioctl(NORWYN_IOCTL_VSU_LOOKUP, &l); rc == 0; rc = ioctl(NORWYN_IOCTL_VSU_LOOKUP, &l)) {
    ids.push_back(l.id);
    l.mode = 1;
  }
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2}));
  ASSERT_NO_FATAL_FAILURE(Detach());
}

// Writes through the disk file count toward the unit that holds them; a
// discard of what was written takes the count back; the count is written
// back at detach and stands after the next attach.
TEST_F(device_store_host, UnitUsageFollowsWrites) {
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is not available";
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_NO_FATAL_FAILURE(Format(true));
  ASSERT_NO_FATAL_FAILURE(Attach(1));
  std::string disk;
  for (int i = 0; i < 500 && disk.empty(); i++) {
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(root().path("/disks"), ec)) disk = e.path().string();
    if (disk.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (disk.empty()) GTEST_SKIP() << "FUSE cannot mount here";

  for (uint8_t n : {1, 2}) {
    norwyn_ioctl_vsu_create_t c = {};
    for (int i = 0; i < 16; i++) c.uuid[i] = uint8_t(n * 16 + i);
    c.type = 2;
    c.logical_length = 1u << 20;
    ASSERT_EQ(ioctl(NORWYN_IOCTL_VSU_CREATE, &c), 0);
    ASSERT_EQ(c.id, uint32_t(n - 1));
  }
  auto usage_of = [&](uint32_t id) {
    norwyn_ioctl_vsu_usage_t u = {};
    u.id = id;
    EXPECT_EQ(ioctl(NORWYN_IOCTL_VSU_GET_USAGE, &u), 0);
    return u.phys_usage;
  };
  // 64 sectors into unit 1 (at its base, 2^42), 16 into unit 0; a rewrite
  // of the same sectors maps nothing new.
  int fd = open(disk.c_str(), O_RDWR);
  ASSERT_GE(fd, 0) << strerror(errno);
  std::vector<uint8_t> buf(64 * 512, 0x5A);
  ASSERT_EQ(pwrite(fd, buf.data(), buf.size(), off_t(kMaxUnit * 512)), ssize_t(buf.size())) << strerror(errno);
  ASSERT_EQ(pwrite(fd, buf.data(), 16 * 512, off_t(4096 * 512)), ssize_t(16 * 512)) << strerror(errno);
  ASSERT_EQ(pwrite(fd, buf.data(), 16 * 512, off_t(4096 * 512)), ssize_t(16 * 512)) << strerror(errno);
  ASSERT_EQ(fsync(fd), 0);
  close(fd);
  EXPECT_EQ(usage_of(0), 16u);
  EXPECT_EQ(usage_of(1), 64u);
  // Cleaning unit 0 unmaps what it holds and takes its count back.
  norwyn_ioctl_vsu_id_t r = {0, 0};
  ASSERT_EQ(ioctl(NORWYN_IOCTL_VSU_CLEAN, &r), 0);
  EXPECT_EQ(usage_of(0), 0u);
  EXPECT_EQ(usage_of(1), 64u);

  uint32_t flags = 0;
  ASSERT_EQ(ioctl(NORWYN_IOCTL_DETACH, &flags), 0) << module_host().log();
  ASSERT_NO_FATAL_FAILURE(Restart());
  ASSERT_NO_FATAL_FAILURE(Attach());
  EXPECT_EQ(usage_of(0), 0u);
  EXPECT_EQ(usage_of(1), 64u);
  // The attached device publishes its units in the information tree:
  // qor/<device>/VSU/<unit>/{handle,phys_usage,...}.
  std::map<std::string, std::string> usage_by_handle;
  std::error_code ec;
  for (const auto &dev : std::filesystem::directory_iterator(root().path("/proc/norwyn/qor"), ec)) {
    if (!std::filesystem::is_directory(dev.path() / "VSU")) continue;
    for (const auto &unit : std::filesystem::directory_iterator(dev.path() / "VSU", ec)) {
      auto text = [&](const char *node) {
        std::ifstream in(unit.path() / node);
        std::string s;
        std::getline(in, s);
        return s;
      };
      usage_by_handle[text("handle")] = text("phys_usage");
    }
  }
  std::string seen;
  for (const auto &kv : usage_by_handle) seen += "[" + kv.first + "]=[" + kv.second + "] ";
  ASSERT_EQ(usage_by_handle.size(), 2u) << seen << module_host().log();
  EXPECT_EQ(usage_by_handle["0"], "0") << seen;
  EXPECT_EQ(usage_by_handle["1"], "64") << seen;
  ASSERT_NO_FATAL_FAILURE(Detach());
  for (const auto &dev : std::filesystem::directory_iterator(root().path("/proc/norwyn/qor"), ec))
    EXPECT_FALSE(std::filesystem::exists(dev.path() / "VSU")) << dev.path();
}

}  // namespace
