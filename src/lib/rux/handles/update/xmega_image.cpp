// XMEGA image containers and their programming; see xmega_image.h.
#include "lib/rux/handles/update/xmega_image.h"

#include <stdio.h>

#include <chrono>
#include <thread>

#include "lib/rux/handles/update/padded_copy.h"

namespace rux {

namespace {

void sleep_ms(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// One relayed operation at an address; true when acknowledged.
bool relay_op(board_link &link, const link_route &route, uint32_t address, uint8_t op, uint8_t value) {
  const uint8_t data[2] = {op, value};
  // Acknowledged means that link.write answers 2, the full count of the operation and value bytes;
  // any other answer is a failure.
  return link.write(route, kLinkCmdPdiControl, address, data, 2, 0) == 2;
}

int program_direct(pdi_programmer &pdi, const uint8_t *image, const mcu_image &parsed, mcu_progress &progress) {
  for (const mcu_segment &s : parsed.segments) {
    if (s.skip || s.length == 0) continue;
    const uint8_t *data = image + s.offset;
    if (s.type == kMcu_fuses) {
      // The chip erase follows the fuse bytes at once. This relies on the parsed order putting
      // fuses first: pages written earlier would be erased again here.
      if (pdi.write_fuses(data, s.length, s.target, &progress) != 0 || pdi.erase_device() != 0) return -1;
    } else if (pdi.program_pages(data, s.length, s.target, s.nvm_command, &progress) != 0) {
      return -1;
    }
  }
  return 0;
}

int program_relayed(board_link &link, const link_route &route, const uint8_t *image, const mcu_image &parsed,
                    mcu_progress &progress, uint32_t settle_ms) {
  for (const mcu_segment &s : parsed.segments) {
    if (s.skip || s.length == 0) continue;
    const uint8_t *data = image + s.offset;
    if (s.type == kMcu_fuses) {
      // Fuses go one operation per byte, each at its own address, and the first one without an
      // acknowledgement ends the run.
      for (uint32_t i = 0; i < s.length; i++) {
        if (!relay_op(link, route, s.target + i, kRelayWriteFuse, data[i])) {
          fprintf(stderr, "Relayed fuse write at %08x not acknowledged\n", unsigned(s.target + i));
          return -1;
        }
        progress.advance(1);
      }
      if (!relay_op(link, route, 0, kRelayEnter, 0) || !relay_op(link, route, 0, kRelayEraseChip, 0)) {
        fprintf(stderr, "Relayed chip erase not acknowledged\n");
        return -1;
      }
      sleep_ms(settle_ms);
      // An XMEGA chip erase leaves the user signature row as it was, so that row gets an erase
      // command of its own. Each of the two erases is followed by the settle wait before anything
      // else is sent.
      if (!relay_op(link, route, kPdiUserSig, kRelayNvmCommand, kNvmEraseUserSig)) {
        fprintf(stderr, "Relayed user signature erase not acknowledged\n");
        return -1;
      }
      sleep_ms(settle_ms);
      continue;
    }
    // Whole pieces: the last one is filled up with the erased value, so
    // nothing past the segment is read or sent.
    std::vector<uint8_t> padded = padded_copy(data, s.length, kLinkWriteMax);
    for (size_t at = 0; at < padded.size(); at += kLinkWriteMax) {
      if (link.write(route, kLinkCmdPdiData, s.target + uint32_t(at), padded.data() + at, kLinkWriteMax, 0) !=
          kLinkWriteMax) {
        fprintf(stderr, "Relayed page data at %08x not acknowledged\n", unsigned(s.target + at));
        return -1;
      }
      // Counts segment bytes without the filler: a segment of 100 bytes goes out as two 64-byte
      // pieces but advances by 64 and then 36, which keeps the count in line with the total built
      // from segment lengths.
      progress.advance(std::min<size_t>(kLinkWriteMax, s.length - at));
    }
  }
  return 0;
}

}  // namespace

int xmega_check_image(const uint8_t *image, size_t length, mcu_image *out, std::string *why) {
  if (mcu_parse_image(image, length, out, why) != 0) return -1;
  for (size_t i = 0; i < out->segments.size(); i++) {
    const mcu_segment &s = out->segments[i];
    // Skipped segments may have any length, since they are never sent. The limit comes from the
    // memory found at the target address, not from the segment's type.
    if (!s.skip && s.length > pdi_memory_bytes_at(s.target)) {
      if (why) *why = "segment of type " + std::to_string(s.type) + " is larger than its memory";
      return -1;
    }
  }
  return 0;
}

int xmega_program_image(reg_port &port, const link_route *relay, const uint8_t *image, size_t length,
                        const rux_progress_t *progress, uint32_t interval_ms, const xmega_options &options) {
  pdi_programmer pdi(port, options.pdi);
  // Required for a relayed run too, and asked before the image is parsed.
  if (pdi.available() != 1) return -1;
  mcu_image parsed;
  std::string why;
  if (xmega_check_image(image, length, &parsed, &why) != 0) {
    fprintf(stderr, "Invalid XMEGA image: %s\n", why.c_str());
    return -1;
  }
  // Skipped segments do not count, so a finished run reports 100%.
  uint64_t total = 0;
  for (const mcu_segment &s : parsed.segments)
    if (!s.skip) total += s.length;
  mcu_progress counter(progress, total, std::chrono::milliseconds(interval_ms));
  if (relay == nullptr) {
    (void)pdi.enter();  // a failed entry shows in the first NVM operation
    // The result is held while the channel is left, so a failed run leaves it too and still
    // answers -1.
    int r = program_direct(pdi, image, parsed, counter);
    pdi.leave();
    return r;
  }
  std::unique_ptr<board_link> link = board_link::open(port, true, options.link);
  if (!link) {
    fprintf(stderr, "Board link: no address from the neighbour\n");
    return -1;
  }
  // The end operation is sent whether or not programming succeeded. Its own acknowledgement is
  // ignored, so it cannot turn a finished run into a failure.
  int r = program_relayed(*link, *relay, image, parsed, counter, options.relay_settle_ms);
  (void)relay_op(*link, *relay, 0, kRelayEnd, 0);
  return r;
}

}  // namespace rux
