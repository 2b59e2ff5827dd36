// The scanner of an attached model card: the device starts the scanner
// and publishes the log's information nodes at attach; a scan requested
// through the log's channel reads the LEB's pages through the pipeline
// (the card's media and its error correction), ends with the LEB back in
// NORMAL, and shows in the scanner's nodes; detach stops it all.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../crash/crash_driver.h"
#include "abi/control/config.h"
#include "kernel/brellan/card/brellan_card.h"
#include "kernel/core/device/qor_device.h"
#include "kernel/core/kqor_info.h"
#include "temp_root.h"

namespace {

struct request {
  norwyn_ioctl_info_request_t rec;
  char data[8192];
};

bool text(const std::string &path, std::string *out) {
  request r{};
  snprintf(r.rec.path, sizeof r.rec.path, "%s", path.c_str());
  r.rec.size = sizeof r.data;
  r.rec.type = KQOR_INFO_SHOW;
  r.rec.flags = NORWYN_INFO_FLAG_READ;
  if (info_ioctl_proc(&r.rec, r.data) != 0) return false;
  *out = std::string(r.data, strnlen(r.data, sizeof r.data));
  return true;
}

std::vector<uint64_t> numbers(const std::string &s) {
  std::vector<uint64_t> v;
  size_t i = 0;
  while (i < s.size()) {
    size_t n = 0;
    v.push_back(std::stoull(s.substr(i), &n));
    i += n;
    while (i < s.size() && s[i] == ' ') i++;
  }
  return v;
}

qor_device *attached_device() {
  norwyn_spin_lock(&brellan_device_list_lock);
  brellan_list_link *first = brellan_device_list.next;
  norwyn_nand_device *dev = first != &brellan_device_list ? brellan_device_of_link(first) : nullptr;
  norwyn_spin_unlock(&brellan_device_list_lock);
  if (!dev || !dev->channels[0]) return nullptr;
  return static_cast<qor_device *>(__atomic_load_n(&dev->channels[0]->client_device, __ATOMIC_ACQUIRE));
}

TEST(ScanModel, AScanReadsTheLebThroughTheCardAndShowsInTheNodes) {
  rux_test::temp_root root{"scan-model"};
  crash::driver_rig rig;
  std::string err;
  ASSERT_TRUE(rig.start(root.path("/card"), &err)) << err;
  ASSERT_EQ(rig.format(), 0) << rig.log();
  ASSERT_EQ(rig.attach(), 0) << rig.log();
  std::vector<uint8_t> buf(64 * crash::kSectorBytes, 0x5A);
  ASSERT_EQ(rig.write(0, 64, buf.data()), 0);
  ASSERT_EQ(rig.flush(), 0);
  qor_device *d = attached_device();
  ASSERT_NE(d, nullptr);
  const std::string dir = std::string("norwyn.qor.") + d->name + "." + d->log.name + ".";
  std::string data;
  ASSERT_TRUE(text(dir + "scanner.data", &data)) << rig.log();
  EXPECT_EQ(numbers(data)[0], 3u) << data;
  EXPECT_EQ(numbers(data)[2], 0u) << "nothing scanned at attach: " << data;
  std::string used;
  ASSERT_TRUE(text(dir + "used_lebs", &used));
  EXPECT_GE(std::stoul(used), 1u);
  // Scan the oldest LEB, as the selector does when it is due.
  const uint16_t leb = d->log.lebs.head;
  ASSERT_NE(d->log.agents.request_scan, nullptr);
  ASSERT_EQ(d->log.agents.request_scan(d->log.agents.ctx, leb), 0) << rig.log();
  std::vector<uint64_t> v;
  for (int i = 0; i < 1000; i++) {
    ASSERT_TRUE(text(dir + "scanner.data", &data));
    v = numbers(data);
    if (v.size() == 11 && v[2] >= 1 && __atomic_load_n(&d->log.lebs.lebs[leb].proc_state, __ATOMIC_ACQUIRE) ==
                                          QOR_LEB_PROC_NORMAL)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(v.size(), 11u) << data;
  EXPECT_EQ(v[2], 1u) << "one EB scanned: " << data;
  EXPECT_GT(v[3], 0u) << "pages were read: " << data;
  EXPECT_GT(v[4], 0u) << "bits were examined: " << data;
  EXPECT_EQ(v[6] + v[7] + v[8], 0u) << "a healthy young EB is neither tuned nor groomed: " << data;
  EXPECT_EQ(d->log.lebs.lebs[leb].proc_state, uint32_t(QOR_LEB_PROC_NORMAL));
  // The data is still there, and detach stops the agents in bounded time.
  std::vector<uint8_t> back(buf.size());
  ASSERT_EQ(rig.read(0, 64, back.data()), 0);
  EXPECT_EQ(back, buf);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(rig.detach(), 0) << rig.log();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
  EXPECT_FALSE(text(dir + "scanner.data", &data)) << "the nodes go with the detach";
  rig.stop();
}

}  // namespace
