// Media of the older format, as the model lays it down for a card whose
// profile asks for it (keys "old_media.*", README.md): each EB's page 0
// holds an old erase-block header (randomized or plain layout) with its
// erase count and a usage record, the old LEB map EB and its shadow hold
// the old map header, and pages 1.. of the map EB the old event stream
// with the profile's replacement actions, packed across pages.
//
// Contract: pages are built on demand from the profile and never change;
// page0() is what a read of page 0 gives without descrambling (the
// randomized layout's bytes from 64 on are scrambled with the EB's seed |
// 0x8000), page() what a read of a later page gives with the map EB's seed
// applied. An EB the profile leaves out is erased (all 0xFF).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cardsim/core/profile.h"

namespace cardsim {

// The older format's constants, as its writer used them.
constexpr uint64_t kOldHeaderCheck = 0x5EEDC0DE0DDB10C5ull;
constexpr uint64_t kOldMapMagic = 0x0123456789ABCDEFull;
constexpr uint64_t kOldMapMagic2 = 0x5AA54B6C47215AA5ull;
constexpr uint32_t kOldScramblerMask = 0x6000u;
constexpr uint32_t kOldStreamEnd = 0xFFFFFFFFu;
constexpr uint32_t kOldPageEnd = 0x03002121u;
constexpr uint32_t kOldDataEb = 20u;

struct OldAction {
  uint32_t type;  // 1, 2, 3 or 4
  std::vector<std::pair<uint32_t, uint32_t>> entries;  // chip/block, or pad/bank mask
  bool page_end_after = false;  // the rest of its page is padding after it
};

struct OldUsage {
  uint32_t version = 0xC0FFEE04u;
  uint64_t sequence = 0;
  uint64_t origin = 0, update = 0, phys_written = 0, logical_written = 0, phys_read = 0, logical_read = 0;
  uint32_t attach_seconds = 0, flags = 0;
  uint64_t target_time = 0, first_use = 0;
};

class OldMedia {
 public:
  // False (and *error) on a bad key; enabled() is false without
  // old_media.enabled = 1.
  bool load(const Profile &p, std::string *error);
  bool enabled() const { return enabled_; }

  uint32_t eb_count() const { return eb_count_; }
  uint32_t page_bytes() const { return page_bytes_; }
  uint32_t map_eb() const { return map_eb_; }
  uint32_t shadow_eb() const { return shadow_eb_; }
  uint32_t seed_of(uint32_t eb) const;  // the EB's seed | 0x8000, 0 for the plain layout
  uint32_t erase_count(uint32_t eb) const;
  bool data_eb(uint32_t eb) const;
  const OldUsage *usage(uint32_t eb) const;  // null: no usage record there

  std::vector<uint8_t> page0(uint32_t eb) const;
  std::vector<uint8_t> page(uint32_t eb, uint32_t page) const;

  // The older scrambler's key stream over buf (its own inverse): the
  // 8-byte unit of offset x is keyed by ((x / 8) + seed) mod 2^15.
  static void scramble(uint32_t seed, uint32_t from, uint8_t *buf, size_t len);

 private:
  std::vector<uint8_t> stream() const;
  bool enabled_ = false;
  bool randomized_ = true;
  uint32_t eb_count_ = 0, page_bytes_ = 0, pages_per_eb_ = 0;
  uint32_t map_eb_ = 2, shadow_eb_ = 3, revision_ = 7, header_version_ = 1024;
  uint32_t first_data_eb_ = 4, erase_base_ = 100;
  std::vector<OldAction> actions_;
  std::vector<std::pair<uint32_t, OldUsage>> usage_;
  bool usage_everywhere_ = true;  // unlisted data EBs hold a record of sequence 1
  OldUsage default_usage_;
};

}  // namespace cardsim
