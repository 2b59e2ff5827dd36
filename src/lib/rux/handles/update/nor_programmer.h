// The NOR flash programmer: the card's 32 MiB, 16-bit NOR flash behind the
// three-register flash port, and the firmware registers read and written
// around a flash update.
//
// Callers bracket every use of the flash port with nor_access_enable and
// nor_access_disable; the other operations neither enable nor disable it.
// Every operation that ends normally leaves the part in read-array mode.
// Every wait on the part (status polls, the write-buffer wait) is bounded by
// nor_options::poll_limit_ms; a wait that runs out prints one line and
// fails the operation (-1). Failures print one diagnostic line on standard
// error.
//
// nor_program_image compares block by block and erases and reprograms only
// blocks that differ (whole blocks from their start, at most five retries a
// block), then verifies the whole image and writes 1 to the image-done
// register. An image that does not fit between its target and the end of
// the flash is refused before anything is erased. An image of odd length
// is programmed with its last word padded with 0xFF.
//
// The module keeps no state between calls and takes no lock.
#pragma once

#include <cstdint>
#include <vector>

#include "lib/rux/handles/update/progress.h"
#include "lib/rux/handles/update/reg_port.h"

namespace rux {

struct nor_block {
  uint32_t offset;  // byte offset
  uint32_t words;   // size in 16-bit words
};

struct nor_options {
  uint32_t poll_limit_ms = 5000;
};

constexpr uint32_t kNorBytes = 32u << 20;
constexpr uint32_t kNorDefaultTarget = 0xFFFFFFFF;
constexpr uint32_t kNorLowTarget = 0x800000, kNorHighTarget = 0x1000000;
constexpr uint32_t kNorVersionRecord = 0x1DC0000;
constexpr uint32_t kNorVersionMagic = 0xCAFED00D;
// Flash the card and the library keep for themselves (version record,
// event-log snapshot window): raw images stay out unless forced.
constexpr uint32_t kNorReservedStart = 0x1DC0000, kNorReservedEnd = 0x1E00000;

// Flash port and firmware registers.
constexpr uint32_t kNorAddressRegister = 0x1400, kNorDataRegister = 0x1404, kNorControlRegister = 0x1408;
constexpr uint32_t kFwRevisionRegister = 0xD0, kFwRevisionAltRegister = 0x120C;
constexpr uint32_t kFwConfigRegister = 0x1200, kOptromAddressRegister = 0x1248;
constexpr uint32_t kFwNewVersionRegister = 0x1258, kFwNewRevisionRegister = 0x1268;
constexpr uint32_t kFwUpdateFlagRegister = 0x1264;

void nor_access_enable(reg_port &port);
void nor_access_disable(reg_port &port);

uint16_t nor_read_device_id(reg_port &port);
// The part's blocks in address order; empty (and a message) for an unknown id.
std::vector<nor_block> nor_block_table(uint16_t device_id);
uint16_t nor_read_word(reg_port &port, uint32_t byte_address);
// Reads the words of [offset, offset + length) (length rounded up to whole
// words) into `words`; answers the length.
uint32_t nor_read(reg_port &port, uint32_t offset, uint32_t length, uint16_t *words);
// 0 or -1.
int nor_erase_block(reg_port &port, uint32_t block_address, const nor_options &options = {});
// 0 success, -1 failure, 1 verify mismatch. `target` kNorDefaultTarget
// chooses the default address for the image's length.
int nor_program_image(reg_port &port, const uint8_t *image, uint32_t length, uint32_t target,
                      const rux_progress_t *progress, const nor_options &options = {});
uint32_t nor_default_target(uint32_t length);
bool nor_version_record_present(reg_port &port);

// A raw image range chosen by the user: 0 when [target, target + length)
// lies inside the flash and off the reserved window, else -1 with a message
// (the reserved window passes when forced; the flash's end never does).
int nor_check_raw_range(uint32_t target, uint32_t length, bool force);

// Firmware registers.
uint32_t fw_get_config(reg_port &port);
uint32_t fw_get_optrom_address(reg_port &port);
uint32_t fw_get_revision(reg_port &port);
void fw_set_new_version(reg_port &port, uint32_t value);
void fw_set_new_revision(reg_port &port, uint32_t value);
void fw_update_flag_set(reg_port &port);
void fw_update_flag_clear(reg_port &port);

}  // namespace rux
