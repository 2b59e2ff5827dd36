// XMEGA image containers and their programming; see xmega_image.h.
#include "lib/rux/handles/update/xmega_image.h"

#include <stdio.h>

#include <chrono>
#include <thread>

#include "lib/rux/handles/update/padded_copy.h"

namespace rux {

namespace {

uint32_t get32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

struct target {
  uint32_t type, base, bytes;
  uint8_t command;
};
constexpr target kTargets[] = {
    {kXmegaApp, kPdiAppFlash, kPdiAppFlashBytes, kNvmEraseWriteAppPage},
    {kXmegaBoot, kPdiBootFlash, kPdiBootFlashBytes, kNvmEraseWriteBootPage},
    {kXmegaUserSig, kPdiUserSig, kPdiUserSigBytes, kNvmWriteUserSig},
    {kXmegaFuses, kPdiFuses, kPdiFuseBytes, 0},
};

const target *target_of(uint32_t type) {
  for (const target &t : kTargets)
    if (t.type == type) return &t;
  return nullptr;
}

void sleep_ms(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// One relayed operation at an address; true when acknowledged.
bool relay_op(board_link &link, const link_route &route, uint32_t address, uint8_t op, uint8_t value) {
  const uint8_t data[2] = {op, value};
  return link.write(route, kLinkCmdPdiControl, address, data, 2, 0) == 2;
}

int program_direct(pdi_programmer &pdi, const uint8_t *image, const std::vector<xmega_segment> &order,
                   mcu_progress &progress) {
  for (const xmega_segment &s : order) {
    const target *t = target_of(s.type);
    if (t == nullptr || s.length == 0) continue;
    const uint8_t *data = image + s.offset;
    if (t->type == kXmegaFuses) {
      if (pdi.write_fuses(data, s.length, kPdiFuses, &progress) != 0 || pdi.erase_device() != 0) return -1;
    } else if (pdi.program_pages(data, s.length, t->base, t->command, &progress) != 0) {
      return -1;
    }
  }
  return 0;
}

int program_relayed(board_link &link, const link_route &route, const uint8_t *image,
                    const std::vector<xmega_segment> &order, mcu_progress &progress, uint32_t settle_ms) {
  for (const xmega_segment &s : order) {
    const target *t = target_of(s.type);
    if (t == nullptr || s.length == 0) continue;
    const uint8_t *data = image + s.offset;
    if (t->type == kXmegaFuses) {
      for (uint32_t i = 0; i < s.length; i++) {
        if (!relay_op(link, route, kPdiFuses + i, kRelayWriteFuse, data[i])) {
          fprintf(stderr, "Relayed fuse write at %08x not acknowledged\n", unsigned(kPdiFuses + i));
          return -1;
        }
        progress.advance(1);
      }
      if (!relay_op(link, route, 0, kRelayEnter, 0) || !relay_op(link, route, 0, kRelayEraseChip, 0)) {
        fprintf(stderr, "Relayed chip erase not acknowledged\n");
        return -1;
      }
      sleep_ms(settle_ms);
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
      if (link.write(route, kLinkCmdPdiData, t->base + uint32_t(at), padded.data() + at, kLinkWriteMax, 0) !=
          kLinkWriteMax) {
        fprintf(stderr, "Relayed page data at %08x not acknowledged\n", unsigned(t->base + at));
        return -1;
      }
      progress.advance(std::min<size_t>(kLinkWriteMax, s.length - at));
    }
  }
  return 0;
}

}  // namespace

int xmega_validate(const uint8_t *image, size_t length, std::vector<xmega_segment> &order, std::string &why) {
  order.clear();
  if (image == nullptr || length < kXmegaMinBytes) {
    why = "image too short";
    return -1;
  }
  if (get32(image) != kXmegaFormat) {
    why = "unknown image format";
    return -1;
  }
  const uint32_t count = get32(image + 8);
  if (count < 1 || count > kXmegaMaxSegments) {
    why = "bad segment count";
    return -1;
  }
  size_t first_fuse = count;
  for (uint32_t i = 0; i < count; i++) {
    const uint8_t *e = image + 12 + 12 * i;
    xmega_segment s{get32(e), get32(e + 4), get32(e + 8)};
    if (uint64_t(s.offset) + uint64_t(s.length) > length) {
      why = "segment " + std::to_string(i) + " lies outside the image";
      return -1;
    }
    const target *t = target_of(s.type);
    if (t != nullptr && s.length > t->bytes) {
      why = "segment " + std::to_string(i) + " is larger than its memory";
      return -1;
    }
    if (s.type == kXmegaFuses && first_fuse == count) first_fuse = i;
    order.push_back(s);
  }
  if (first_fuse == count) {
    why = "no fuse segment";
    order.clear();
    return -1;
  }
  std::swap(order[0], order[first_fuse]);
  return 0;
}

int xmega_program_image(reg_port &port, const link_route *relay, const uint8_t *image, size_t length,
                        const rux_progress_t *progress, uint32_t interval_ms, const xmega_options &options) {
  pdi_programmer pdi(port, options.pdi);
  if (pdi.available() != 1) return -1;
  std::vector<xmega_segment> order;
  std::string why;
  if (xmega_validate(image, length, order, why) != 0) {
    fprintf(stderr, "Invalid XMEGA image: %s\n", why.c_str());
    return -1;
  }
  // Skipped segments do not count, so a finished run reports 100%.
  uint64_t total = 0;
  for (const xmega_segment &s : order)
    if (target_of(s.type) != nullptr) total += s.length;
  mcu_progress counter(progress, total, std::chrono::milliseconds(interval_ms));
  if (relay == nullptr) {
    (void)pdi.enter();  // a failed entry shows in the first NVM operation
    int r = program_direct(pdi, image, order, counter);
    pdi.leave();
    return r;
  }
  std::unique_ptr<board_link> link = board_link::open(port, true, options.link);
  if (!link) {
    fprintf(stderr, "Board link: no address from the neighbour\n");
    return -1;
  }
  int r = program_relayed(*link, *relay, image, order, counter, options.relay_settle_ms);
  (void)relay_op(*link, *relay, 0, kRelayEnd, 0);
  return r;
}

}  // namespace rux
