// An in-memory block backend behind the SCSI layer's backend table, for
// the target and unit tests.
//
// Blocks live in a byte vector with one "mapped" flag per block (a write
// maps, a discard unmaps and zeroes); reads of unmapped blocks are zeros.
// Data moves only through the platform's DMA transfers over the request's
// scatter list, as the card would move it. Requests are completed by worker
// threads in any order (a random delay each), as the pipeline's worker
// does. Knobs: hold requests until released (in flight for aborts and
// resets), block inside submit (the submit thread stalls, so later
// commands stay on the submit list), refuse the next submissions with an
// error, fail the self-test.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "kernel/core/scsi/kqor_scsi_backend.h"
#include "kernel/port/shim/kqor_pci.h"

class MemBackend {
 public:
  MemBackend(uint64_t blocks, uint32_t sector_size, kqor_pci_dev *pdev, int workers = 3);
  ~MemBackend();

  static const kqor_scsi_backend_ops ops;

  // Knobs.
  std::atomic<bool> hold{false};        // accepted requests wait for release_held()
  std::atomic<int> refuse_next{0};      // the next n submissions answer refuse_error
  std::atomic<int> refuse_error{-12};
  std::atomic<int> fail_next{0};        // the next n requests complete with fail_status
  std::atomic<int> fail_status{-5};
  std::atomic<bool> unhealthy{false};
  std::atomic<int> max_delay_us{200};
  void gate_submit(bool closed);        // closed: submit blocks until opened
  void release_held();

  // What it saw.
  size_t held();
  uint64_t submitted() const { return submitted_; }
  size_t in_submit();                   // submissions blocked at the gate
  std::atomic<uint64_t> discards{0};
  std::atomic<uint64_t> flushes{0};
  std::atomic<uint64_t> fua_writes{0};
  uint64_t blocks() const { return blocks_; }

  // Direct access for checks (no request in flight on the range).
  std::vector<uint8_t> read_direct(uint64_t lba, uint64_t n);
  bool mapped(uint64_t lba);
  void set_mapped_range(uint64_t lba, uint64_t n, bool on);

 private:
  int submit(kqor_scsi_bio *bio);
  int enumerate(uint64_t lba, uint64_t count, kqor_scsi_range_fn fn, void *arg);
  void worker(unsigned seed);
  void perform(kqor_scsi_bio *bio);

  uint64_t blocks_;
  uint32_t sector_;
  kqor_pci_dev *pdev_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<kqor_scsi_bio *> queue_;
  std::vector<kqor_scsi_bio *> held_;
  bool stop_ = false;
  bool gate_closed_ = false;
  size_t in_submit_ = 0;
  std::condition_variable gate_cv_;
  std::vector<uint8_t> data_;
  std::vector<uint8_t> mapped_;
  std::atomic<uint64_t> submitted_{0};
  std::vector<std::thread> workers_;
};
