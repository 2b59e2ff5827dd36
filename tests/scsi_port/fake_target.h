// A fake SCSI target behind the host glue's operations table, for the
// mid-layer, glue and disk-file tests.
//
// Each unit is an in-memory disk of 512-byte blocks on its own small PCI
// function (the mid-layer maps command data through that function's DMA
// table, and the fake moves data only with the platform's DMA transfers).
// It answers TEST UNIT READY, INQUIRY (standard data), READ CAPACITY(16),
// SYNCHRONIZE CACHE(10/16) and UNMAP at once, and queues READ(16) and
// WRITE(16) to worker threads that complete them in any order, as the
// driver's pipeline does. Opcode 0xC1 ends with the next scripted answer
// (status, sense, error, bytes) for translation tests. Anything else is
// CHECK CONDITION, invalid command operation code.
//
// Knobs make it misbehave on purpose: allocation failures (host busy),
// -ENOMEM at receipt or at completion, commands that hang until aborted or
// reset, aborts or resets that fail, a sleep inside queuecommand. Every
// command it receives is recorded by opcode. It uses the driver's own
// primitives (spin locks, atomic allocation) in the paths that must not
// sleep, so the atomic checker sees what the driver would do.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/port/scsi/kqor_port_scsi.h"
#include "kernel/port/shim/kqor_sync.h"

class TinyFunction;

namespace fake_scsi {

struct script {
  uint32_t status = 0;
  uint8_t sense_key = 0;   // with CHECK CONDITION
  uint8_t sense_code = 0x70;
  int error = 0;
  uint64_t bytes = 0;
};

struct fake_cmd;

struct unit {
  kqor_port_lu port{};
  uint64_t blocks = 0;
  std::vector<uint8_t> data;
  std::vector<uint8_t> mapped;  // one byte per block
  bool running = true;
  TinyFunction *fn = nullptr;
  kqor_pci_dev *pdev = nullptr;
};

class target {
 public:
  target(int workers = 2);
  ~target();

  // A unit of `blocks` 512-byte blocks at (target id, LUN), registered
  // with the glue. Answers its registration result in *rc when given.
  unit *add_unit(uint32_t target_id, uint64_t blocks, int *rc = nullptr, uint32_t lun = 0);
  // Stops it answering lookups, waits for its commands, hides and removes
  // its mid-layer device (the glue's departure path).
  void remove_unit(unit *u);
  // Whether lookups and allocations find the unit running.
  void set_running(unit *u, bool on);

  // Opcodes received, in order (also those refused).
  std::vector<uint8_t> opcodes();
  size_t count_opcode(uint8_t op);
  void clear_opcodes();

  // Knobs (all take effect for the next commands).
  std::atomic<int> fail_alloc{0};       // next n allocations fail (-ENOMEM)
  std::atomic<int> enomem_at_rcvd{0};   // next n READ/WRITE end with -ENOMEM inside receipt
  std::atomic<int> enomem_at_end{0};    // next n READ/WRITE end with -ENOMEM on a worker
  std::atomic<int> hang{0};             // next n READ/WRITE hang until aborted or reset
  std::atomic<bool> abort_fails{false}; // abort_cmd answers -EIO
  std::atomic<bool> reset_fails{false}; // reset_target answers -EIO
  std::atomic<bool> sleep_in_rcvd{false};  // takes a sleeping lock inside receipt
  std::atomic<bool> end_twice{false};   // calls the completor twice
  std::atomic<int> delay_us{0};         // worker delay per command (0..n random)
  void push_script(const script &s);

  // Commands in flight (queued, hanging, or being ended) now.
  size_t in_flight();
  size_t hanging();
  uint64_t aborted_in_flight() const { return aborted_in_flight_; }
  uint64_t aborted_queued() const { return aborted_queued_; }
  uint64_t resets() const { return resets_; }

  // The table registered with the glue (static: the glue keeps the pointer).
  static const kqor_port_scsi_ops ops;
  static target *current;

  // Operations.
  kqor_port_lu *lookup(uint32_t tid, uint32_t lun);
  int cmd_alloc(kqor_port_lu *lu, platform_scsi_cmnd *scmd, kqor_port_cmd **out);
  int cmd_rcvd(kqor_port_cmd *cmd);
  int abort_cmd(kqor_port_lu *lu, kqor_port_cmd *cmd);
  int reset_target(uint32_t tid);

 private:
  void end(fake_cmd *c, uint64_t bytes, uint32_t status, int error, uint8_t key = 0, uint8_t asc = 0,
           uint8_t code = 0x70);
  void emulate(fake_cmd *c);
  void worker();
  void perform(fake_cmd *c);
  bool abort_one(fake_cmd *c, bool wait);

  norwyn_spinlock lock_;
  norwyn_condvar cv_;      // workers wait for queued commands
  norwyn_condvar idle_cv_; // aborts wait for their command's end
  std::deque<fake_cmd *> queue_;
  std::vector<fake_cmd *> active_;  // taken by a worker, or hanging
  std::vector<unit *> units_;
  std::vector<std::thread> workers_;
  bool stop_ = false;
  std::mutex rec_mu_;
  std::vector<uint8_t> opcodes_;
  std::deque<script> scripts_;
  std::atomic<uint64_t> aborted_in_flight_{0}, aborted_queued_{0}, resets_{0};
  std::atomic<int> ending_{0};  // threads inside end()
};

}  // namespace fake_scsi
