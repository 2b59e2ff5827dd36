// The whole driver in this process over one model card, for the crash
// program: the card built over a directory (its NAND files kept there), the
// module loaded over it, the storage device formatted, attached, read,
// written, trimmed, flushed and detached through the driver's own entry
// points (the format request of card management, the storage table of the
// control plane, the device's synchronous readers and writers).
//
// Contract:
// - start(dir) builds the card over `dir` (its profile file, written when
//   missing; a fresh array, or the NAND files already there) and loads the module with no automatic attach; stop()
//   unloads the module (which detaches an attached device cleanly) and
//   takes the card off the bus. One rig runs at a time in a process.
// - format() formats the card with 512-byte sectors at its largest
//   capacity (the logical space close to the physical), with persistent
//   trim (and the EB index it needs) where the card takes it
//   (persistent_trim() tells), and waits for the format's end: 0 or its
//   negative error.
// - attach(flags) answers the storage table's attach (0 or negative);
//   attach_log() holds what the driver printed during the last attach.
//   detach(flags) answers the detach (0 or negative).
// - write/read/trim/flush run one synchronous request each and answer its
//   status (0 or negative). Buffers hold count x 512 bytes.
// - journal_size()/journal() expose the card's NAND journal (every media
//   operation in order since the card was built over its directory).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cardsim/core/card.h"
#include "cardsim/nand/nand_array.h"

struct brellan_pipeline;
struct qor_device;

namespace crash {

// The card's files in `from` but its NAND array (which a test rebuilds from
// the journal), copied into `to`, emptied first: false when a copy fails.
bool copy_card_files(const std::string &from, const std::string &to);

constexpr uint32_t kSectorBytes = 512;

class driver_rig;

// A card's media operations across restarts of the driver over one card
// directory: restart() keeps the operations of the run it ends, and
// power_loss_image() writes the card a power loss now would leave (every
// operation so far replayed onto a fresh array) into a directory of its
// own. Both answer false with a message in *err.
struct card_history {
  cardsim::NandJournal journal;  // the runs before the current one
  bool restart(driver_rig &rig, const std::string &card_dir, std::string *err);
  bool power_loss_image(driver_rig &rig, const std::string &card_dir, const std::string &dir, std::string *err);
};

// The profile of the card the program drives, written into a card
// directory that has none: the default card (the part on a row wide
// enough to format), its erase-block count pinned. The module host builds
// the same card from that file.
const char *card_profile_text();

class driver_rig {
 public:
  driver_rig() = default;
  ~driver_rig();
  driver_rig(const driver_rig &) = delete;
  driver_rig &operator=(const driver_rig &) = delete;

  bool start(const std::string &dir, std::string *error);
  void stop();
  bool running() const { return loaded_; }

  int format();
  bool persistent_trim() const { return persistent_trim_; }
  // Formats that follow also offer atomic writes (with the fast-rescan
  // level they need); atomic_writes() tells whether the last format took them.
  void want_atomic_writes(bool on) { want_atomic_ = on; }
  // Formats that follow ask for persistent trim (the default) or not; at
  // the fast-rescan level alone a rescan replays the EBs from their footers.
  void want_persistent_trim(bool on) { want_ptrim_ = on; }
  bool atomic_writes() const { return atomic_writes_; }
  // Formats that follow are of the cache format (the caching product's).
  void want_cache_format(bool on) { want_cache_ = on; }
  int attach(uint32_t flags = 0);
  int detach(uint32_t flags = 0);
  bool attached() const;
  const std::string &attach_log() const { return attach_log_; }
  // Sectors the attached device exposes (0 when none is attached).
  uint64_t sectors() const;

  int write(uint64_t lba, uint32_t count, const void *buffer);
  int read(uint64_t lba, uint32_t count, void *buffer);
  int trim(uint64_t lba, uint32_t count);
  int flush();
  // One atomic write of `count` vectors (the driver's internal form, the
  // buffers in this process) and its status; the data bytes in *bytes.
  int atomic_write(const void *vectors, uint32_t count, uint32_t *bytes = nullptr, uint32_t mode = 0);

  // The groomer's water-mark deltas (ten-thousandths of the share they
  // take: the settings groomer_low_water_delta_hpcnt and
  // groomer_high_water_delta_hpcnt) that put the attached log's high water
  // mark `ebs` EBs of writes below the free space it has now: an attach
  // with them grooms, and reclaims, once that much more space is taken.
  // False when no device is attached.
  bool groom_pressure(double ebs, int *low_hpcnt, int *high_hpcnt) const;

  cardsim::NandArray &array();
  // The model card (its fault rules; its PCI device, through which the
  // driver's pipeline is found).
  cardsim::Card &card() { return *card_; }
  size_t journal_size();
  // The driver's pipeline and its nand device (null while not running),
  // and the attached storage device (null when none).
  brellan_pipeline *pipeline() const { return pl_; }
  void *nand_device() const { return dev_; }
  qor_device *storage_device() const { return device(); }
  // What the driver printed since start().
  std::string log() const;
  // The attached storage device (null when none is attached).
  qor_device *device() const;

 private:

  std::unique_ptr<cardsim::Card> card_;
  brellan_pipeline *pl_ = nullptr;
  void *dev_ = nullptr;  // the card's norwyn_nand_device
  bool loaded_ = false;
  uint64_t mark_ = 0;
  std::string attach_log_;
  int saved_auto_attach_ = 0;
  bool persistent_trim_ = false;
  bool want_atomic_ = false, atomic_writes_ = false;
  bool want_cache_ = false;
  bool want_ptrim_ = true;
};

}  // namespace crash
