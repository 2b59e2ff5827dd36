#include "crash_driver.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>

#include "abi/control/control.h"
#include "cardsim/nand/nand.h"
#include "kernel/brellan/card/brellan_card.h"
#include "kernel/brellan/card/brellan_format.h"
#include "kernel/core/atomic/qor_atomic.h"
#include "kernel/core/bio/kqor_bio.h"
#include "kernel/core/bio/qor_bio_sync.h"
#include "kernel/core/device/qor_device.h"
#include "kernel/core/norwyn_storage.h"
#include "kernel/log/leb/qor_leb.h"
#include "kernel/port/module/module.h"
#include "kernel/port/shim/kqor_config.h"
#include "kernel/port/shim/kqor_pci.h"
#include "platform/klog.h"

namespace crash {

bool copy_card_files(const std::string &from, const std::string &to) {
  std::error_code ec;
  std::filesystem::remove_all(to, ec);
  std::filesystem::create_directories(to, ec);
  for (const auto &e : std::filesystem::directory_iterator(from, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("nand.", 0) == 0 || !e.is_regular_file()) continue;
    std::filesystem::copy_file(e.path(), to + "/" + name, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return false;
  }
  return true;
}

bool card_history::restart(driver_rig &rig, const std::string &card_dir, std::string *err) {
  const cardsim::NandJournal j = rig.array().journal();
  journal.insert(journal.end(), j.begin(), j.end());
  rig.stop();
  return rig.start(card_dir, err);
}

bool card_history::power_loss_image(driver_rig &rig, const std::string &card_dir, const std::string &dir,
                                    std::string *err) {
  cardsim::NandJournal all = journal;
  const cardsim::NandJournal j = rig.array().journal();
  all.insert(all.end(), j.begin(), j.end());
  if (!copy_card_files(card_dir, dir)) {
    *err = "could not copy the card's files to " + dir;
    return false;
  }
  return cardsim::NandArray::replay(all, all.size(), rig.array().geometry(), dir, err) != nullptr;
}

const char *card_profile_text() { return "geometry.eb_count = 128\n"; }

driver_rig::~driver_rig() { stop(); }

bool driver_rig::start(const std::string &dir, std::string *error) {
  if (loaded_) return true;
  struct stat st;
  if (stat((dir + "/profile").c_str(), &st) != 0) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    FILE *f = fopen((dir + "/profile").c_str(), "w");
    if (!f) {
      if (error) *error = dir + "/profile: " + strerror(errno);
      return false;
    }
    fputs(card_profile_text(), f);
    fclose(f);
  }
  std::string why;
  card_ = cardsim::Card::open(dir, 0, &why);
  if (!card_ || !card_->plug()) {
    if (error) *error = "the model card cannot be built over " + dir + ": " + why;
    card_.reset();
    return false;
  }
  saved_auto_attach_ = auto_attach;
  auto_attach = 0;
  mark_ = platform_klog_mark();
  int rc = init_module();
  if (rc != 0) {
    if (error) *error = "the module does not load: " + std::to_string(rc) + "\n" + log();
    auto_attach = saved_auto_attach_;
    card_.reset();
    return false;
  }
  loaded_ = true;
  auto *control = static_cast<brellan_pci_control *>(kqor_pci_get_drvdata(card_->pci_dev()));
  norwyn_nand_device *dev = control ? control->devices[0] : nullptr;
  if (!dev) {
    if (error) *error = "the driver made no device of the card\n" + log();
    stop();
    return false;
  }
  dev_ = dev;
  pl_ = &dev->pipeline;
  return true;
}

void driver_rig::stop() {
  if (loaded_) {
    cleanup_module();
    loaded_ = false;
    auto_attach = saved_auto_attach_;
  }
  pl_ = nullptr;
  dev_ = nullptr;
  card_.reset();
}

int driver_rig::format() {
  norwyn_ioctl_capacity_t cap{};
  cap.sector_size = kSectorBytes;
  int rc = brellan_format_capacity(pl_, &cap);
  if (rc) return rc;
  norwyn_ioctl_format_t rec{};
  rec.sector_size = kSectorBytes;
  rec.cache_format = want_cache_ ? 2 : 1;
  // A cache-format device keeps its storage units in the parameter store.
  if (want_cache_) rec.pps_sectors = 256;
  rec.sparse_format = 1;
  // The largest capacity the card takes: the logical space close to the
  // physical, so that the groomer's water marks (shares of it) can press.
  rec.capacity_sectors = (cap.max_format_bytes ? cap.max_format_bytes : cap.default_format_bytes) / kSectorBytes;
  // Persistent trim where the card offers it: trims then leave notes in
  // the log, so a rescan keeps them.
  // Trim notes need the EB index level (fast-rescan level 1).
  rec.persistent_trim = want_ptrim_ ? 1 : 0;
  rec.eb_index_type = 1;
  for (int i = 0; i < 16; i++) rec.volume_id[i] = uint8_t(0xC0 + i);
  if (want_atomic_) {
    rec.eb_index_type = 1;
    rec.atomic_writes = 1;
  }
  rc = brellan_format_start(pl_, &rec);
  if (rc == -EINVAL) {
    rec.persistent_trim = 0;
    rec.eb_index_type = 0;
    rc = brellan_format_start(pl_, &rec);
  }
  if (rc) return rc;
  persistent_trim_ = rec.persistent_trim != 0;
  atomic_writes_ = rec.atomic_writes != 0;
  // The format runs on its own thread and gives the pipeline back at its
  // end; a loaded machine (the sanitizer builds, parallel test runs) may
  // take minutes for what takes seconds alone, so the deadline is wide.
  // The format's end gives the client state back (a state change wakes its
  // waiters) right after it clears the client kind: the rig sleeps on that
  // state's condition instead of polling. Each wait is bounded, so a wake
  // that never comes costs a slice, not the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  qor_state *cs = &pl_->client_state;
  norwyn_spin_lock_irqsave(&cs->lock);
  while (__atomic_load_n(&pl_->client_kind, __ATOMIC_ACQUIRE) != 0 && std::chrono::steady_clock::now() < deadline)
    norwyn_condvar_timedwait(&cs->cv, &cs->lock, 100000);
  norwyn_spin_unlock_irqrestore(&cs->lock);
  if (__atomic_load_n(&pl_->client_kind, __ATOMIC_ACQUIRE) != 0) return -ETIMEDOUT;
  return pl_->client_result < 0 ? pl_->client_result : -pl_->client_result;
}

int driver_rig::attach(uint32_t flags) {
  const norwyn_storage_ops *st = norwyn_storage();
  if (!st || !st->attach) return -EOPNOTSUPP;
  const uint64_t mark = platform_klog_mark();
  int rc = st->attach(static_cast<norwyn_nand_device *>(dev_), pl_, flags);
  attach_log_.clear();
  for (const std::string &l : platform_klog_lines_since(mark)) attach_log_ += l;
  return rc;
}

int driver_rig::detach(uint32_t flags) {
  const norwyn_storage_ops *st = norwyn_storage();
  if (!st || !st->detach) return -EOPNOTSUPP;
  return st->detach(pl_, flags);
}

int driver_rig::atomic_write(const void *vectors, uint32_t count, uint32_t *bytes, uint32_t mode) {
  qor_device *d = device();
  return d ? qor_atomic_write(d, vectors, count, bytes, mode) : -ENODEV;
}

qor_device *driver_rig::device() const {
  return pl_ ? static_cast<qor_device *>(__atomic_load_n(&pl_->client_device, __ATOMIC_ACQUIRE)) : nullptr;
}

bool driver_rig::attached() const { return device() != nullptr; }

uint64_t driver_rig::sectors() const {
  qor_device *d = device();
  return d ? d->format.sector_count : 0;
}

int driver_rig::write(uint64_t lba, uint32_t count, const void *buffer) {
  qor_device *d = device();
  return d ? qor_device_write_blocks_sync(d, lba, count, buffer) : -ENODEV;
}

int driver_rig::read(uint64_t lba, uint32_t count, void *buffer) {
  qor_device *d = device();
  return d ? qor_device_read_blocks_sync(d, lba, count, buffer) : -ENODEV;
}

int driver_rig::trim(uint64_t lba, uint32_t count) {
  qor_device *d = device();
  return d ? qor_device_discard(d, nullptr, lba, count, 1) : -ENODEV;
}

// A barrier bio, waited for as the synchronous readers wait for theirs.
int driver_rig::flush() {
  qor_device *d = device();
  if (!d) return -ENODEV;
  kqor_bio *bio = kqor_bio_alloc(d);
  if (!bio) return -ENOMEM;
  bio->command = KQOR_BIO_FLUSH;
  bio->flags = KQOR_BIO_SYNC;
  (void)kqor_bio_submit(bio);
  int status = kqor_bio_wait(bio);
  kqor_bio_free(bio);
  return status;
}

bool driver_rig::groom_pressure(double ebs, int *low_hpcnt, int *high_hpcnt) const {
  qor_device *d = device();
  if (!d) return false;
  const qor_log_lebs *l = &d->log.lebs;
  const double base =
      double((l->info.cache_format || l->info.sparse_format) ? qor_log_capacity(l) : l->info.capacity_sectors);
  const double u = double(l->layout.units_per_eb);
  const double free_units = double(__atomic_load_n(&l->free_units, __ATOMIC_ACQUIRE));
  // High water = runway (5 EBs and the cached metadata) + low delta + high
  // delta, each delta at least an EB and at most the base.
  const double want = free_units - (ebs + 5) * u;
  if (base <= 0) return false;
  const double low = std::max(u, std::min(base, want - u));
  const double high = std::max(u, std::min(base, want - low));
  *low_hpcnt = int(std::min(10000.0, std::max(1.0, std::ceil(low * 1e4 / base))));
  *high_hpcnt = int(std::min(10000.0, std::max(1.0, std::ceil(high * 1e4 / base))));
  return true;
}

cardsim::NandArray &driver_rig::array() { return card_->find_component<cardsim::Nand>()->array(); }

size_t driver_rig::journal_size() { return array().journal_size(); }

std::string driver_rig::log() const {
  std::string all;
  for (const std::string &l : platform_klog_lines_since(mark_)) all += l;
  return all;
}

}  // namespace crash
