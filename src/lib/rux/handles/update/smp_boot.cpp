// The SMP boot loader and queries (see smp_boot.h).
#include "lib/rux/handles/update/smp_boot.h"

#include <stdio.h>

#include <chrono>
#include <thread>
#include <vector>

#include "lib/rux/handles/update/padded_copy.h"

namespace rux {

namespace {

// The switch into the boot loader is watched every 10 ms for 6.6 s at
// most: the 1.6 s the boot loader is given to come up, then 500 more polls.
constexpr uint32_t kSwitchPollMs = 10;
constexpr int kSwitchPolls = 1600 / kSwitchPollMs + 500;
constexpr int kReadyPolls = 1000;
constexpr uint32_t kReadyPollMs = 5;
constexpr uint32_t kProgramSettleMs = 5;
// Before the end and the leave commands the boot loader is given up to 1 s
// to read ready.
constexpr uint32_t kFinalReadyMs = 1000;
// Attempts after the first one for a page whose data, program or ready
// step failed.
constexpr int kPageRetries = 6;

class sleeper {
 public:
  explicit sleeper(const smp_options &o) : o_(o) {}
  void operator()(uint32_t ms) const {
    if (o_.sleep_ms)
      o_.sleep_ms(ms, o_.sleep_context);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }

 private:
  const smp_options &o_;
};

// 0 when the boot loader reads ready, 1 when it never did.
int wait_ready(i2c_master &bus, uint8_t boot_loader, const sleeper &sleep) {
  sleep(kReadyPollMs);
  for (int i = 0; i < kReadyPolls; i++) {
    uint8_t v;
    if (bus.read_byte_data(boot_loader, kSmpReady, &v) == 0 && v == 0) return 0;
    sleep(kReadyPollMs);
  }
  return 1;
}

// Before a closing command: returns as soon as the boot loader reads ready,
// after `limit_ms` of polling at the latest (the command goes out either
// way; the caller checks what follows).
void settle_until_ready(i2c_master &bus, uint8_t boot_loader, uint32_t limit_ms, const sleeper &sleep) {
  for (uint32_t waited = 0;; waited += kReadyPollMs) {
    uint8_t v;
    if (bus.read_byte_data(boot_loader, kSmpReady, &v) == 0 && v == 0) return;
    if (waited >= limit_ms) return;
    sleep(kReadyPollMs);
  }
}

// The boot loader reached: from the running application or already there.
bool reach_boot_loader(i2c_master &bus, uint8_t application, uint8_t boot_loader, const sleeper &sleep) {
  if (bus.probe(application)) {
    if (!bus.probe(application)) {
      fprintf(stderr, "No SMP device detected\n");
      return false;
    }
    if (bus.write_byte_data(application, kSmpEnterBoot, 0) != 0) return false;
    // Switched once the application is silent and the boot loader answers.
    for (int i = 0; i < kSwitchPolls; i++) {
      if (!bus.probe(application) && bus.probe(boot_loader)) return true;
      sleep(kSwitchPollMs);
    }
    return false;
  }
  return bus.probe(boot_loader);
}

// The pages of the image; false after a failure (status set).
bool write_pages(i2c_master &bus, const uint8_t *image, size_t length, uint32_t page_size, uint8_t boot_loader,
                 const rux_progress_t *progress, clock_t *last_report, const sleeper &sleep) {
  std::vector<uint8_t> padded = padded_copy(image, length, page_size);
  size_t done = 0;
  uint32_t page = 0;
  int retry = 0;
  while (done < length) {
    if (progress) {
      clock_t now = clock();
      if (int64_t(now - *last_report) > int64_t(progress->interval)) {
        *last_report = now;
        rux_progress_notify(progress, uint32_t(uint64_t(done) * 100 / length));
      }
    }
    uint8_t number[2] = {uint8_t(page >> 8), uint8_t(page)};
    if (bus.write_block(boot_loader, kSmpPageNumber, 2, number) != 0) return false;
    bool ok = bus.write_block(boot_loader, kSmpPageData, page_size, padded.data() + done) == 0 &&
              wait_ready(bus, boot_loader, sleep) == 0 && bus.write_byte_data(boot_loader, kSmpProgram, 1) == 0;
    if (ok) {
      sleep(kProgramSettleMs);
      ok = wait_ready(bus, boot_loader, sleep) == 0;
    }
    if (ok) {
      done += page_size;
      page++;
      retry = 0;
      continue;
    }
    if (retry++ >= kPageRetries) return false;
  }
  return true;
}

}  // namespace

int smp_bootload(i2c_master &bus, const uint8_t *image, size_t length, const rux_progress_t *progress,
                 int32_t *status, uint8_t application, uint8_t boot_loader, const smp_options &options) {
  sleeper sleep(options);
  *status = kSmpOk;
  clock_t last_report = clock();
  rux_progress_notify(progress, 0);

  if (!reach_boot_loader(bus, application, boot_loader, sleep)) {
    *status = kSmpNoDevice;
    return -1;
  }
  // Once the boot loader runs, every way out starts the application again:
  // an SMP left in its boot loader would stay without its firmware.
  uint8_t info[4];
  uint32_t page_size = 0;
  bool ok = bus.read_block(boot_loader, kSmpInfo, 4, info) == 0;
  if (ok) {
    page_size = uint32_t(info[0] | info[1] << 8);
    ok = page_size >= 1 && page_size <= kSmpMaxPage;
  }
  if (ok) {
    if (bus.write_byte_data(boot_loader, kSmpBegin, 0) == 0) wait_ready(bus, boot_loader, sleep);
    wait_ready(bus, boot_loader, sleep);
    ok = write_pages(bus, image, length, page_size, boot_loader, progress, &last_report, sleep);
  }
  if (ok) {
    settle_until_ready(bus, boot_loader, kFinalReadyMs, sleep);
    ok = bus.write_byte_data(boot_loader, kSmpEnd, 0) == 0 && wait_ready(bus, boot_loader, sleep) == 0;
  }
  // The boot loader is left also after a failure.
  settle_until_ready(bus, boot_loader, kFinalReadyMs, sleep);
  if (bus.write_byte_data(boot_loader, kSmpLeave, 0) != 0) ok = false;
  if (!ok) {
    *status = kSmpFailed;
    return -1;
  }
  return 0;
}

bool smp_probe(i2c_master &bus, uint8_t address) { return bus.probe(address); }

bool smp_bootloader_present(i2c_master &bus, uint8_t application, uint8_t boot_loader) {
  return !bus.probe(application) && bus.probe(boot_loader);
}

uint32_t smp_read_version(i2c_master &bus, uint8_t application, uint8_t boot_loader) {
  uint8_t v[4];
  if (smp_bootloader_present(bus, application, boot_loader)) {
    if (bus.read_block(boot_loader, kSmpVersion, 4, v) != 0) return 0;
  } else if (bus.probe(application)) {
    if (bus.read_byte_data(application, kSmpAppMajor, &v[0]) != 0 ||
        bus.read_byte_data(application, kSmpAppMinor, &v[1]) != 0 ||
        bus.read_byte_data(application, kSmpAppMicro, &v[2]) != 0)
      return 0;
  } else {
    return 0;
  }
  return uint32_t(v[0]) << 16 | uint32_t(v[1]) << 8 | v[2];
}

bool smp_read_status_nibbles(i2c_master &bus, uint8_t application, uint8_t boot_loader, uint8_t *low,
                             uint8_t *high) {
  uint8_t v;
  if (smp_bootloader_present(bus, application, boot_loader)) {
    if (bus.read_byte_data(boot_loader, kSmpBootStatus, &v) != 0) return false;
  } else if (bus.probe(application)) {
    if (bus.read_byte_data(application, kSmpAppStatus, &v) != 0) return false;
  } else {
    return false;
  }
  *low = v & 0x0F;
  *high = uint8_t(v >> 4);
  return true;
}

}  // namespace rux
