// The in-memory block backend (see mem_backend.h).
#include "mem_backend.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>

#include "kernel/port/shim/kscatter.h"
#include "platform/dma.h"

// Connects the emulation's backend interface to this class; dev is the MemBackend object. Data
// requests go through submit() to a queue, a worker thread takes them to perform(), and bio->done
// reports the end. Range walks and the health check answer directly on the caller's thread. The
// entries are positional and must keep the order of the struct.
const kqor_scsi_backend_ops MemBackend::ops = {
    [](void *dev, kqor_scsi_bio *bio) { return static_cast<MemBackend *>(dev)->submit(bio); },
    [](void *dev, uint64_t lba, uint64_t count, kqor_scsi_range_fn fn, void *arg) {
      return static_cast<MemBackend *>(dev)->enumerate(lba, count, fn, arg);
    },
    [](void *dev) { return static_cast<MemBackend *>(dev)->unhealthy.load() ? -EIO : 0; },
};

// The storage starts zeroed and unmapped. The threads start in the body, when all members exist.
// Each has its own fixed seed.
MemBackend::MemBackend(uint64_t blocks, uint32_t sector_size, kqor_pci_dev *pdev, int workers)
    : blocks_(blocks), sector_(sector_size), pdev_(pdev), data_(blocks * sector_size), mapped_(blocks) {
  for (int i = 0; i < workers; i++) workers_.emplace_back([this, i] { worker(1234u + i); });
}

// Opens the gate too, so that a submitter waiting there can leave. Workers finish what is queued
// before they return.
MemBackend::~MemBackend() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
    gate_closed_ = false;
  }
  cv_.notify_all();
  gate_cv_.notify_all();
  for (auto &t : workers_) t.join();
}

void MemBackend::gate_submit(bool closed) {
  {
    std::lock_guard<std::mutex> g(mu_);
    gate_closed_ = closed;
  }
  gate_cv_.notify_all();
}

// Counts the callers waiting at the closed gate. It can be read meanwhile because the wait
// releases mu_.
size_t MemBackend::in_submit() {
  std::lock_guard<std::mutex> g(mu_);
  return in_submit_;
}

void MemBackend::release_held() {
  std::lock_guard<std::mutex> g(mu_);
  // Cleared under mu_, which submit() also holds when it looks at hold, so no bio can slip into
  // held_ after the move.
  hold = false;
  for (kqor_scsi_bio *b : held_) queue_.push_back(b);
  held_.clear();
  cv_.notify_all();
}

size_t MemBackend::held() {
  std::lock_guard<std::mutex> g(mu_);
  return held_.size();
}

// Returns 0 when the bio is accepted and done will report it. A refused bio gets the error as
// return value and is neither queued nor completed.
int MemBackend::submit(kqor_scsi_bio *bio) {
  std::unique_lock<std::mutex> g(mu_);
  in_submit_++;
  gate_cv_.wait(g, [this] { return !gate_closed_; });
  in_submit_--;
  if (refuse_next.load() > 0) {
    refuse_next--;
    return refuse_error.load();
  }
  submitted_++;
  if (hold.load())
    held_.push_back(bio);
  else
    queue_.push_back(bio);
  cv_.notify_one();
  return 0;
}

void MemBackend::worker(unsigned seed) {
  std::mt19937 rng(seed);
  while (true) {
    kqor_scsi_bio *bio = nullptr;
    {
      std::unique_lock<std::mutex> g(mu_);
      cv_.wait(g, [this] { return stop_ || !queue_.empty(); });
      // Reached with an empty queue only when stopping.
      if (queue_.empty()) return;
      // Any order: not always the oldest.
      size_t i = queue_.size() > 1 ? rng() % queue_.size() : 0;
      bio = queue_[i];
      queue_.erase(queue_.begin() + static_cast<long>(i));
    }
    int d = max_delay_us.load();
    // Sleeps without the lock so other workers can overtake. A maximum of 20 gives 0 to 19
    // microseconds.
    if (d > 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % d));
    perform(bio);
  }
}

void MemBackend::perform(kqor_scsi_bio *bio) {
  // An injected failure completes the bio before any data or mapping is touched.
  if (fail_next.load() > 0) {
    fail_next--;
    bio->done(bio, 0, fail_status.load());
    return;
  }
  uint64_t off = bio->sector * sector_;
  uint64_t len = bio->size;
  int status = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Subtracting avoids the overflow that sector + count could have. With 4096 blocks, 8 blocks
    // at 4090 fail because 8 > 6.
    if (bio->sector > blocks_ || len / sector_ > blocks_ - bio->sector) {
      status = -EINVAL;
    } else if (bio->op == KQOR_SCSI_BIO_FLUSH) {
      flushes++;
    } else if (bio->op == KQOR_SCSI_BIO_DISCARD) {
      memset(&data_[off], 0, len);
      std::fill(mapped_.begin() + bio->sector, mapped_.begin() + bio->sector + len / sector_, 0);
      discards++;
    } else if (bio->op == KQOR_SCSI_BIO_READ || bio->op == KQOR_SCSI_BIO_WRITE) {
      if (bio->op == KQOR_SCSI_BIO_WRITE && (bio->flags & KQOR_SCSI_BIO_FUA)) fua_writes++;
      uint64_t left = len, pos = off;
      // The pieces come with the mid-layer's bus addresses.
      for (uint32_t i = 0; bio->sgl && i < bio->sgl->num_vecs && left; i++) {
        const kqor_sgl_vec &v = bio->sgl->vecs[i];
        uint64_t n = std::min<uint64_t>(v.length, left);
        int rc = bio->op == KQOR_SCSI_BIO_WRITE ? platform_dma_from_host(pdev_, v.bus_address, &data_[pos], n)
                                                : platform_dma_to_host(pdev_, v.bus_address, &data_[pos], n);
        if (rc) {
          status = -EIO;
          break;
        }
        pos += n;
        left -= n;
      }
      // Pieces that add up to less than the request, or a missing list, are an error.
      if (!status && left) status = -EIO;
      // Blocks become mapped only when the whole write has succeeded.
      if (!status && bio->op == KQOR_SCSI_BIO_WRITE)
        std::fill(mapped_.begin() + bio->sector, mapped_.begin() + bio->sector + len / sector_, 1);
    }
  }
  // Called after mu_ is released, so a callback may submit again without deadlock.
  bio->done(bio, status ? 0 : len, status);
}

// Reports runs of equal mapping state in ascending order from a snapshot, so fn runs without the
// lock. A nonzero result from fn ends the walk and is returned.
int MemBackend::enumerate(uint64_t lba, uint64_t count, kqor_scsi_range_fn fn, void *arg) {
  std::vector<uint8_t> snap;
  {
    std::lock_guard<std::mutex> g(mu_);
    snap = mapped_;
  }
  // Blocks beyond the stored ones (a sparse unit's large capacity) are a
  // hole, joined to a hole that ends the stored blocks.
  uint64_t end = lba + count;
  uint64_t stored = std::min(end, blocks_);
  uint64_t i = lba;
  while (i < end) {
    uint64_t j = i;
    int m = i < stored ? snap[i] : 0;
    while (j < stored && snap[j] == m) j++;
    // With 64 stored, unmapped blocks, a walk from 16 yields a single hole up to end.
    if (j >= stored && !m) j = end;
    int rc = fn(arg, i, j - i, m);
    if (rc) return rc;
    i = j;
  }
  return 0;
}

// Reads the storage without a bio, so no counter changes. The range must lie within the stored
// blocks.
std::vector<uint8_t> MemBackend::read_direct(uint64_t lba, uint64_t n) {
  std::lock_guard<std::mutex> g(mu_);
  return std::vector<uint8_t>(data_.begin() + lba * sector_, data_.begin() + (lba + n) * sector_);
}

bool MemBackend::mapped(uint64_t lba) {
  std::lock_guard<std::mutex> g(mu_);
  return mapped_[lba] != 0;
}

// Changes only the mapping and leaves the data alone, which lets a test lay out ranges without
// writing.
void MemBackend::set_mapped_range(uint64_t lba, uint64_t n, bool on) {
  std::lock_guard<std::mutex> g(mu_);
  std::fill(mapped_.begin() + lba, mapped_.begin() + lba + n, on ? 1 : 0);
}
