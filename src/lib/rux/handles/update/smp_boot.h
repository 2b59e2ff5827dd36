// The system management processor's boot loader over the board I2C
// master, and the SMP queries the update planner makes.
//
// An SMP is an address pair: the application (0x88 for the SMP, 0x8C for
// its base-board twin) and its boot loader (0x8A, 0x8E). smp_bootload
// switches a running application into its boot loader (0xF0), or finds the
// boot loader already running, reads its page size (1 to 512), writes the
// image page by page (number, data, program, ready waits; a page is tried
// up to seven times, a failed page-number write is not retried) and leaves
// the boot loader again (0x19), also after a failure once it was reached.
// The last page is sent whole, its tail filled with 0xFF, so no byte past
// the image is read. Every wait polls what the SMP reports and ends as soon
// as it answers: the switch (application silent, boot loader answering;
// 6.6 s at most), the ready status after commands (5 s) and before the end
// and leave commands (1 s; the command goes out either way).
//
// Status word of the step: kSmpOk, kSmpNoDevice (no SMP, or its boot
// loader could not be reached), kSmpFailed (failure during programming).
// The results are 0 or -1 with the status set.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/rux/handles/update/i2c_master.h"
#include "lib/rux/handles/update/progress.h"

namespace rux {

constexpr int32_t kSmpOk = 0, kSmpNoDevice = 16, kSmpFailed = 18;
constexpr uint8_t kSmpApplication = 0x88, kSmpBootLoader = 0x8A;
constexpr uint8_t kSmpBaseApplication = 0x8C, kSmpBaseBootLoader = 0x8E;
constexpr uint32_t kSmpMaxPage = 512;

// Boot-loader and application commands.
enum smp_command : uint8_t {
  kSmpReady = 0x02,         // read 1: 0 when ready
  kSmpVersion = 0x10,       // read 4: boot-loader version (first three bytes)
  kSmpInfo = 0x11,          // read 4: page size, little-endian 16 bits first
  kSmpPageNumber = 0x12,    // block 2: page number, high byte first
  kSmpPageData = 0x13,      // block of the page size
  kSmpProgram = 0x14,       // byte 1: program the page
  kSmpBegin = 0x15,         // byte 0: before the first page
  kSmpEnd = 0x16,           // byte 0: after the last page
  kSmpLeave = 0x19,         // byte 0: start the application
  kSmpBootStatus = 0x1A,    // read 1: status byte, from the boot loader
  kSmpEnterBoot = 0xF0,     // byte 0 to the application: run the boot loader
  kSmpAppMajor = 1, kSmpAppMinor = 2, kSmpAppMicro = 3, kSmpAppStatus = 4,
};

struct smp_options {
  // Sleeps in milliseconds; null sleeps on the real clock.
  void (*sleep_ms)(uint32_t ms, void *context) = nullptr;
  void *sleep_context = nullptr;
};

int smp_bootload(i2c_master &bus, const uint8_t *image, size_t length, const rux_progress_t *progress,
                 int32_t *status, uint8_t application, uint8_t boot_loader, const smp_options &options = {});

bool smp_probe(i2c_master &bus, uint8_t address);
// The application is silent and the boot loader answers.
bool smp_bootloader_present(i2c_master &bus, uint8_t application, uint8_t boot_loader);
// Packed version (major << 16 | minor << 8 | micro), 0 when unknown.
uint32_t smp_read_version(i2c_master &bus, uint8_t application, uint8_t boot_loader);
// The status byte's low and high nibbles; false when it could not be read.
bool smp_read_status_nibbles(i2c_master &bus, uint8_t application, uint8_t boot_loader, uint8_t *low,
                             uint8_t *high);

}  // namespace rux
