// The device library's parameter store handle over the module host's model
// card, through the flat C API the tools call: the answers without an
// attached device, values inside an entry and in sectors, short buffers,
// refused values and keys, the walk over a client's and a group's keys,
// client identities, and values kept across a detach and a new attach.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <vector>

#include "abi/control/control.h"
#include "format_host_fixture.h"
#include "lib/qor/uwyc_control.h"
#include "lib/rux/store/store_api.h"
#include "lib/rux/store/store_handle.h"
#include "platform/client/wire_client.h"

namespace {

constexpr uint32_t kDetached = 1, kAttached = 6;

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = uint8_t(seed + i * 13 + (i >> 8));
  return v;
}

class store_lib_host : public format_host_fixture {
 protected:
  void TearDown() override {
    rux_store_close(&store_);
    format_host_fixture::TearDown();
  }
  // One request on the card's control device: its answer.
  static int request(unsigned long code, void *arg) {
    uwyc_control_device *dev = uwyc_open_control_device("/dev/wyc0", nullptr);
    EXPECT_NE(dev, nullptr);
    if (!dev) return -1;
    const int rc = int(rux_dev_ioctl(dev->fd, code, arg));
    uwyc_close_control_device(dev, nullptr);
    return rc;
  }
  norwyn_ioctl_state_t state() {
    norwyn_ioctl_state_t st = {};
    EXPECT_EQ(request(NORWYN_IOCTL_GET_STATE, &st), 0);
    return st;
  }
  // A format with a parameter store, to its end, and an attach.
  void FormatAndAttach() {
    norwyn_ioctl_capacity_t cap = capacity();
    norwyn_ioctl_format_t f = {};
    f.sector_size = 512;
    f.capacity_sectors = cap.default_format_bytes / 512;
    f.pps_sectors = 256;
    f.eb_index_type = 1;
    f.cache_format = 1;
    f.sparse_format = 1;
    for (int i = 0; i < 16; i++) f.volume_id[i] = uint8_t(0x60 + i);
    ASSERT_EQ(request(NORWYN_IOCTL_FORMAT, &f), 0) << module_host().log();
    for (int i = 0; i < 6000; i++) {
      norwyn_ioctl_state_t st = state();
      if (st.client_kind == 0 && st.client_state == kDetached) break;
      usleep(20000);
    }
    ASSERT_NO_FATAL_FAILURE(Attach());
  }
  void Attach() {
    uint32_t flags = 0;
    ASSERT_EQ(request(NORWYN_IOCTL_ATTACH, &flags), 0) << module_host().log();
    ASSERT_EQ(state().client_state, kAttached);
  }
  void Detach() {
    uint32_t flags = 0;
    ASSERT_EQ(request(NORWYN_IOCTL_DETACH, &flags), 0) << module_host().log();
  }
  void Open() {
    qor_error_t err;
    ASSERT_EQ(rux_store_open("/dev/wyc0", &store_, &err), 0u) << err.message;
  }
  qor_error_code_t set(rux_store_key_t k, const std::vector<uint8_t> &v) {
    qor_error_t err;
    return rux_store_set(store_, &k, v.data(), uint32_t(v.size()), &err);
  }
  std::vector<uint8_t> get(rux_store_key_t k, qor_error_code_t *rc) {
    std::vector<uint8_t> buf(8192);
    uint32_t size = 0;
    qor_error_t err;
    *rc = rux_store_get(store_, &k, buf.data(), uint32_t(buf.size()), &size, &err);
    buf.resize(*rc == 0 ? size : 0);
    return buf;
  }

  rux_store_t *store_ = nullptr;
};

TEST_F(store_lib_host, WithoutAnAttachedDeviceEveryCallAnswersNotAttached) {
  ASSERT_NO_FATAL_FAILURE(Open());
  qor_error_t err;
  norwyn_ioctl_pps_info_t info;
  EXPECT_EQ(rux_store_info(store_, &info, &err), uint64_t(QOR_ERR_DEVICE_NOT_ATTACHED));
  EXPECT_EQ(err.code, uint32_t(QOR_ERR_DEVICE_NOT_ATTACHED));
  const rux_store_key_t k = {7, 1, 1};
  const uint8_t v = 1;
  EXPECT_EQ(rux_store_set(store_, &k, &v, 1, &err), uint64_t(QOR_ERR_DEVICE_NOT_ATTACHED));
  uint32_t size = 0;
  EXPECT_EQ(rux_store_get(store_, &k, nullptr, 0, &size, &err), uint64_t(QOR_ERR_DEVICE_NOT_ATTACHED));
  rux_store_cursor_t c;
  EXPECT_EQ(rux_store_first(store_, 1, 0, 0, &c, &err), uint64_t(QOR_ERR_DEVICE_NOT_ATTACHED));
  // A handle that is not there, and a path that is no control device.
  EXPECT_EQ(rux_store_info(nullptr, &info, &err), uint64_t(QOR_ERR_INVALID_HANDLE));
  rux_store_t *none = nullptr;
  EXPECT_NE(rux_store_open("/dev/wyc9", &none, &err), 0u);
  EXPECT_EQ(none, nullptr);
}

TEST_F(store_lib_host, ValuesKeysAndTheWalk) {
  ASSERT_NO_FATAL_FAILURE(FormatAndAttach());
  ASSERT_NO_FATAL_FAILURE(Open());
  qor_error_t err;
  norwyn_ioctl_pps_info_t info;
  ASSERT_EQ(rux_store_info(store_, &info, &err), 0u) << err.message;
  EXPECT_EQ(info.words[1], 512u);
  EXPECT_EQ(info.words[4], 18u);
  const uint32_t entries = info.words[2];

  // Values inside an entry, just past it and over several sectors.
  struct value_case {
    rux_store_key_t key;
    size_t bytes;
  } const cases[] = {{{7, 1, 1}, 1}, {{7, 1, 2}, 18}, {{7, 1, 3}, 19}, {{7, 2, 1}, 1024}, {{8, 1, 1}, 5000}};
  for (const value_case &c : cases) {
    ASSERT_EQ(set(c.key, pattern(c.bytes, uint8_t(c.bytes))), 0u) << c.bytes;
    qor_error_code_t rc = 1;
    EXPECT_EQ(get(c.key, &rc), pattern(c.bytes, uint8_t(c.bytes))) << c.bytes;
    EXPECT_EQ(rc, 0u);
  }
  ASSERT_EQ(rux_store_info(store_, &info, &err), 0u);
  EXPECT_EQ(info.words[2], entries + 5);

  // A short buffer learns the size and receives nothing; the handle's
  // vector form reads any size.
  std::vector<uint8_t> small(100, 0xEE);
  uint32_t size = 0;
  const rux_store_key_t big = {8, 1, 1};
  EXPECT_EQ(rux_store_get(store_, &big, small.data(), 100, &size, &err), uint64_t(QOR_ERR_BUFFER_TOO_SMALL));
  EXPECT_EQ(size, 5000u);
  EXPECT_EQ(small, std::vector<uint8_t>(100, 0xEE));
  {
    rux::store_handle *h = rux::store_handle::open("/dev/wyc0", &err);
    ASSERT_NE(h, nullptr);
    std::vector<uint8_t> v;
    EXPECT_EQ(h->get(rux::store_key{8, 1, 1}, &v, &err), 0u);
    EXPECT_EQ(v, pattern(5000, uint8_t(5000)));
    delete h;
  }

  // Refused values and keys, and an absent key.
  const rux_store_key_t k = {7, 1, 1};
  EXPECT_EQ(rux_store_set(store_, &k, small.data(), 0, &err), uint64_t(QOR_ERR_INVALID_INPUT)) << "empty value";
  const rux_store_key_t own = {1, 1, 1};
  EXPECT_EQ(rux_store_set(store_, &own, small.data(), 4, &err), uint64_t(QOR_ERR_PPS_MALFORMED_KEY))
      << "the store's own keys";
  const rux_store_key_t absent = {7, 9, 9};
  EXPECT_EQ(rux_store_get(store_, &absent, small.data(), 100, &size, &err), uint64_t(QOR_ERR_CONFIG_ENTRY_NOT_FOUND));

  // The walk over a group, a client and every key (the store's own keys
  // passed over).
  struct walk_case {
    uint32_t mode;
    uint16_t client, group;
    size_t keys;
  } const walks[] = {{3, 7, 1, 3}, {2, 7, 0, 4}, {1, 0, 0, 5}};
  for (const walk_case &w : walks) {
    rux_store_cursor_t c;
    size_t n = 0;
    qor_error_code_t rc = rux_store_first(store_, w.mode, w.client, w.group, &c, &err);
    for (; rc == 0 && n < 50; rc = rux_store_next(store_, &c, &err)) {
      n++;
      EXPECT_GE(c.found.client_id, 6u);
      // A later step continues the walk rather than jumping to the next
      // client or group.
      c.mode = 5;
    }
    EXPECT_EQ(rc, uint64_t(QOR_ERR_CONFIG_ENTRY_NOT_FOUND)) << "mode " << w.mode;
    EXPECT_EQ(n, w.keys) << "mode " << w.mode;
  }

  // Client identities: assigned, found, read back and removed.
  const uint8_t identity[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  uint16_t id = 0, again = 0;
  EXPECT_EQ(rux_store_client_id(store_, identity, false, &id, &err), uint64_t(QOR_ERR_CONFIG_ENTRY_NOT_FOUND));
  ASSERT_EQ(rux_store_client_id(store_, identity, true, &id, &err), 0u) << err.message;
  EXPECT_GE(id, 6u);
  EXPECT_EQ(rux_store_client_id(store_, identity, false, &again, &err), 0u);
  EXPECT_EQ(again, id);
  uint8_t back[16] = {};
  EXPECT_EQ(rux_store_client_identity(store_, id, back, &err), 0u);
  EXPECT_EQ(std::memcmp(back, identity, 16), 0);
  EXPECT_EQ(rux_store_client_remove(store_, id, &err), 0u);
  EXPECT_EQ(rux_store_client_id(store_, identity, false, &again, &err), uint64_t(QOR_ERR_CONFIG_ENTRY_NOT_FOUND));

  // A deletion, then the values after a detach and a new attach.
  const rux_store_key_t gone = {7, 1, 2};
  EXPECT_EQ(rux_store_delete(store_, &gone, &err), 0u);
  rux_store_close(&store_);
  EXPECT_EQ(store_, nullptr);
  ASSERT_NO_FATAL_FAILURE(Detach());
  ASSERT_NO_FATAL_FAILURE(Attach());
  ASSERT_NO_FATAL_FAILURE(Open());
  for (const value_case &c : cases) {
    qor_error_code_t rc = 1;
    const std::vector<uint8_t> v = get(c.key, &rc);
    if (c.key.client_id == gone.client_id && c.key.group == gone.group && c.key.item == gone.item) {
      EXPECT_EQ(rc, uint64_t(QOR_ERR_CONFIG_ENTRY_NOT_FOUND));
    } else {
      EXPECT_EQ(rc, 0u) << c.bytes;
      EXPECT_EQ(v, pattern(c.bytes, uint8_t(c.bytes))) << c.bytes;
    }
  }
}

}  // namespace
