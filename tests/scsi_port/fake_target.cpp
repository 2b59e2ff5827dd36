// The fake SCSI target (see fake_target.h).
#include "fake_target.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>

#include "../pci/test_models.h"
#include "kernel/port/shim/kqor_mem.h"
#include "platform/dma.h"
#include "platform/pci.h"
#include "platform/scsi.h"

namespace fake_scsi {

// Emulates small in-memory SCSI disks for the host glue. The glue enters through the operations
// table: lookup finds a running unit, cmd_alloc builds a command, and cmd_rcvd either ends it at
// once or queues it for a worker. Workers move the data, and end() reports the result and frees
// the command. lock_ guards the queue, the active list and the abort flags, while rec_mu_ guards
// the recorded opcodes, the scripts and the disk contents. Abort and reset keep a waiter on their
// own stack and sleep until the workers have ended the commands counted in it.
struct waiter {
  int pending = 0;
};

struct fake_cmd {
  kqor_port_cmd port;  // first: the glue hands this pointer back
  unit *u;
  // Set while the command sits in active_ with no worker on it; only an abort or reset gets it
  // moving again.
  bool hanging;
  bool aborted;
  // Points into the stack of the aborting thread, which must not return before pending is back to
  // 0. Null when nobody waits.
  waiter *w;
};

namespace {

// Reads n bytes, most significant first, as CDB fields are laid out: 02 00 gives 512.
uint64_t be(const uint8_t *p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; i++) v = v << 8 | p[i];
  return v;
}

void put_be(uint8_t *p, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; i--, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

norwyn_mutex g_sleepy;
// Shared by successive targets, so the mutex is initialised only by the first one.
bool g_sleepy_init = false;

}  // namespace

target *target::current = nullptr;

// The lambdas capture nothing so that they convert to plain function pointers; they reach the
// object through current, which allows one live target at a time.
const kqor_port_scsi_ops target::ops = {
    [](uint32_t tid, uint32_t lun) { return current->lookup(tid, lun); },
    [](kqor_port_lu *lu, platform_scsi_cmnd *scmd, kqor_port_cmd **out) { return current->cmd_alloc(lu, scmd, out); },
    [](kqor_port_cmd *cmd) { return current->cmd_rcvd(cmd); },
    [](kqor_port_lu *lu, kqor_port_cmd *cmd) { return current->abort_cmd(lu, cmd); },
    [](uint32_t tid) { return current->reset_target(tid); },
};

// current is set before the table is registered, because any operation dereferences it. Workers
// start last, once the lock and condition variables they use exist.
target::target(int workers) {
  norwyn_init_spin(&lock_, "fake_target");
  norwyn_condvar_init(&cv_, "fake_target_cv");
  norwyn_condvar_init(&idle_cv_, "fake_target_idle");
  if (!g_sleepy_init) {
    norwyn_mutex_init(&g_sleepy, "fake_sleepy");
    g_sleepy_init = true;
  }
  kqor_port_scsi_init();
  current = this;
  kqor_port_scsi_register_ops(&ops);
  for (int i = 0; i < workers; i++) workers_.emplace_back([this] { worker(); });
}

// Units go first, while the workers still run, since a hanging command needs a worker to end it.
// Only then are the workers stopped and joined, and the table withdrawn before current is cleared.
target::~target() {
  while (true) {
    unit *u = nullptr;
    // The lock covers only the peek: remove_unit takes it again and waits. It also erases the
    // unit, which is what ends this loop.
    norwyn_spin_lock_irqsave(&lock_);
    if (!units_.empty()) u = units_.back();
    norwyn_spin_unlock_irqrestore(&lock_);
    if (!u) break;
    remove_unit(u);
  }
  norwyn_spin_lock_irqsave(&lock_);
  stop_ = true;
  norwyn_condvar_broadcast(&cv_);
  norwyn_spin_unlock_irqrestore(&lock_);
  for (auto &t : workers_) t.join();
  kqor_port_scsi_register_ops(nullptr);
  kqor_port_scsi_cleanup();
  current = nullptr;
  norwyn_condvar_destroy(&cv_);
  norwyn_condvar_destroy(&idle_cv_);
  norwyn_destroy_spin(&lock_);
}

// The unit is listed before it is registered, so lookups can already find it during registration.
// It is returned and stays listed even when registration fails; the caller learns that only from
// *rc.
unit *target::add_unit(uint32_t tid, uint64_t blocks, int *rc, uint32_t lun) {
  static std::atomic<unsigned> next_slot{0};
  auto *u = new unit;
  u->blocks = blocks;
  u->data.assign(blocks * 512, 0);
  u->mapped.assign(blocks, 0);
  u->fn = new TinyFunction(0x1234, 0x5CA5, 0);
  u->pdev = platform_pci_add_device(platform_pci_root_bus(40), next_slot++ % 256, u->fn, 0);
  platform_pci_set_master(u->pdev);
  u->port.target_id = tid;
  u->port.lun = lun;
  u->port.bus_name = "fake";
  u->port.pdev = u->pdev;
  norwyn_spin_lock_irqsave(&lock_);
  units_.push_back(u);
  norwyn_spin_unlock_irqrestore(&lock_);
  int r = kqor_port_scsi_new_lu(&u->port);
  if (rc) *rc = r;
  return u;
}

// Clearing running first stops new lookups and allocations, so the wait below can finish. The
// reset goes by target id and in_flight() counts the commands of all units, so other units'
// commands are affected or waited for too. The memory is freed last, after the glue has let go of
// the device.
void target::remove_unit(unit *u) {
  norwyn_spin_lock_irqsave(&lock_);
  u->running = false;
  norwyn_spin_unlock_irqrestore(&lock_);
  // Commands still held end as aborted, as a unit's teardown does.
  reset_target(u->port.target_id);
  resets_--;
  // A worker may still be ending a command whose done already came.
  while (in_flight()) std::this_thread::sleep_for(std::chrono::microseconds(100));
  kqor_port_scsi_lu_hidden(&u->port);
  kqor_port_scsi_lu_gone(&u->port);
  norwyn_spin_lock_irqsave(&lock_);
  units_.erase(std::remove(units_.begin(), units_.end(), u), units_.end());
  norwyn_spin_unlock_irqrestore(&lock_);
  platform_pci_remove_device(u->pdev);
  delete u->fn;
  delete u;
}

void target::set_running(unit *u, bool on) {
  norwyn_spin_lock_irqsave(&lock_);
  u->running = on;
  norwyn_spin_unlock_irqrestore(&lock_);
}

std::vector<uint8_t> target::opcodes() {
  std::lock_guard<std::mutex> g(rec_mu_);
  return opcodes_;
}

size_t target::count_opcode(uint8_t op) {
  std::lock_guard<std::mutex> g(rec_mu_);
  return static_cast<size_t>(std::count(opcodes_.begin(), opcodes_.end(), op));
}

void target::clear_opcodes() {
  std::lock_guard<std::mutex> g(rec_mu_);
  opcodes_.clear();
}

void target::push_script(const script &s) {
  std::lock_guard<std::mutex> g(rec_mu_);
  scripts_.push_back(s);
}

// A lower bound of zero matters more than the exact figure: a command being ended by a worker
// counts twice in ending_, once in worker() and once in end().
size_t target::in_flight() {
  norwyn_spin_lock_irqsave(&lock_);
  size_t n = queue_.size() + active_.size();
  norwyn_spin_unlock_irqrestore(&lock_);
  return n + static_cast<size_t>(ending_.load());
}

size_t target::hanging() {
  norwyn_spin_lock_irqsave(&lock_);
  size_t n = 0;
  for (auto *c : active_) n += c->hanging ? 1 : 0;
  norwyn_spin_unlock_irqrestore(&lock_);
  return n;
}

kqor_port_lu *target::lookup(uint32_t tid, uint32_t lun) {
  kqor_port_lu *found = nullptr;
  norwyn_spin_lock_irqsave(&lock_);
  for (auto *u : units_)
    if (u->running && u->port.target_id == tid && u->port.lun == lun) found = &u->port;
  norwyn_spin_unlock_irqrestore(&lock_);
  return found;
}

int target::cmd_alloc(kqor_port_lu *lu, platform_scsi_cmnd *scmd, kqor_port_cmd **out) {
  {
    std::lock_guard<std::mutex> g(rec_mu_);
    opcodes_.push_back(scmd->cmnd[0]);
  }
  int n = fail_alloc.load();
  // A failed exchange reloads n, so leaving the loop with n above 0 means this call used up one
  // failure. With the knob at 2, two allocations fail and the third goes on.
  while (n > 0 && !fail_alloc.compare_exchange_weak(n, n - 1)) {
  }
  if (n > 0) return -ENOMEM;
  // Valid because port is the first member of unit.
  auto *u = reinterpret_cast<unit *>(lu);
  norwyn_spin_lock_irqsave(&lock_);
  bool running = u->running;
  norwyn_spin_unlock_irqrestore(&lock_);
  if (!running) return -ENOENT;
  auto *c = static_cast<fake_cmd *>(kqor_malloc_atomic(sizeof(fake_cmd)));
  if (!c) return -ENOMEM;
  // Must precede the glue's init, which fills port. Zeroing also leaves the command not hanging,
  // not aborted and without a waiter.
  memset(c, 0, sizeof *c);
  kqor_port_scsi_cmd_init(&c->port, lu, scmd);
  c->u = u;
  *out = &c->port;
  return 0;
}

static bool take(std::atomic<int> &knob) {
  int n = knob.load();
  while (n > 0)
    if (knob.compare_exchange_weak(n, n - 1)) return true;
  return false;
}

// Consumes the command: c is freed here, so callers copy out what they still need beforehand.
// Sense is written before the completor runs. Code 0x72 selects the descriptor layout, with key
// and ASC in bytes 1 and 2; other codes use the fixed layout, with them in bytes 2 and 12.
void target::end(fake_cmd *c, uint64_t bytes, uint32_t status, int error, uint8_t key, uint8_t asc, uint8_t code) {
  ending_++;
  if (status == KQOR_SCSI_STATUS_CHECK_CONDITION) {
    uint8_t *sense;
    uint32_t len;
    kqor_port_scsi_cmd_get_sense_buffer(&c->port, &sense, &len);
    memset(sense, 0, len);
    if (code == 0x72) {
      sense[0] = 0x72;
      sense[1] = key;
      sense[2] = asc;
    } else {
      sense[0] = code;
      sense[2] = key;
      sense[7] = 10;
      sense[12] = asc;
    }
  }
  bool twice = end_twice.load();
  kqor_port_scsi_cmd_completor(&c->port, bytes, status, error);
  if (twice) kqor_port_scsi_cmd_completor(&c->port, bytes, status, error);
  kqor_free(c, sizeof *c);
  ending_--;
}

// Answers 1 when a worker will end the command later; otherwise it has already ended, and 0 or a
// negative error is returned. Either way the caller may no longer own a live command.
int target::cmd_rcvd(kqor_port_cmd *cmd) {
  auto *c = reinterpret_cast<fake_cmd *>(cmd);
  if (sleep_in_rcvd) {
    norwyn_mutex_lock(&g_sleepy);
    norwyn_mutex_unlock(&g_sleepy);
  }
  const uint8_t *cdb = cmd->cdb;
  unit *u = c->u;
  switch (cdb[0]) {
    case 0x00:
    case 0x35:
    case 0x91:
      end(c, 0, 0, 0);
      return 0;
    case 0x12: {
      uint8_t inq[36] = {0, 0, 5, 2, 31, 0, 0, 2};
      memcpy(inq + 8, "FAKE    ", 8);
      memcpy(inq + 16, "FAKE DISK       ", 16);
      memcpy(inq + 32, "0001", 4);
      uint32_t n = std::min<uint32_t>(36, static_cast<uint32_t>(be(cdb + 3, 2)));
      kqor_port_scsi_cmd_tweak_inq_response(cmd, inq, n);
      int rc = kqor_port_scsi_cmd_copy_to_sg(cmd, inq, n);
      end(c, rc ? 0 : n, 0, rc);
      return rc;
    }
    case 0x9E: {
      if ((cdb[1] & 0x1F) != 0x10) break;
      uint8_t cap[32] = {};
      // The field holds the last block address, not the count: 2048 blocks give 2047.
      put_be(cap, u->blocks - 1, 8);
      put_be(cap + 8, 512, 4);
      cap[14] = 0x80;
      uint32_t n = std::min<uint32_t>(32, static_cast<uint32_t>(be(cdb + 10, 4)));
      int rc = kqor_port_scsi_cmd_copy_to_sg(cmd, cap, n);
      end(c, rc ? 0 : n, 0, rc);
      return rc;
    }
    case 0x42: {
      uint32_t plen = static_cast<uint32_t>(be(cdb + 7, 2));
      std::vector<uint8_t> p(plen);
      if (plen < 8 || kqor_port_scsi_cmd_copy_from_sg(cmd, p.data(), plen)) {
        end(c, 0, KQOR_SCSI_STATUS_CHECK_CONDITION, 0, 5, 0x1A);
        return 0;
      }
      uint32_t dlen = static_cast<uint32_t>(be(p.data() + 2, 2));
      std::lock_guard<std::mutex> g(rec_mu_);
      // Descriptors are 16 bytes after an 8-byte header, and a partial one at the end is ignored.
      // With plen 40 and dlen 32 the offsets are 8 and 24. Ranges before a bad one stay unmapped.
      for (uint32_t off = 8; off + 16 <= plen && off + 16 <= dlen + 8; off += 16) {
        uint64_t lba = be(&p[off], 8);
        uint64_t n = be(&p[off + 8], 4);
        if (lba > u->blocks || n > u->blocks - lba) {
          end(c, 0, KQOR_SCSI_STATUS_CHECK_CONDITION, 0, 5, 0x21);
          return 0;
        }
        memset(&u->data[lba * 512], 0, n * 512);
        memset(&u->mapped[lba], 0, n);
      }
      end(c, 0, 0, 0);
      return 0;
    }
    case 0x88:
    case 0x8A: {
      uint64_t lba = be(cdb + 2, 8);
      uint64_t n = be(cdb + 10, 4);
      // Subtracting instead of adding lba and n keeps a huge lba from wrapping past the check.
      // perform() relies on this test and does none itself.
      if (lba > u->blocks || n > u->blocks - lba || n * 512 > cmd->transfer_len) {
        end(c, 0, KQOR_SCSI_STATUS_CHECK_CONDITION, 0, 5, 0x21);
        return 0;
      }
      if (n == 0) {
        end(c, 0, 0, 0);
        return 0;
      }
      if (take(enomem_at_rcvd)) {
        end(c, 0, 0, -ENOMEM);
        return -ENOMEM;
      }
      norwyn_spin_lock_irqsave(&lock_);
      queue_.push_back(c);
      norwyn_condvar_signal(&cv_);
      // From here a worker may end and free c, so nothing may touch it again.
      norwyn_spin_unlock_irqrestore(&lock_);
      return 1;
    }
    case 0xC1: {
      script s;
      {
        std::lock_guard<std::mutex> g(rec_mu_);
        if (!scripts_.empty()) {
          s = scripts_.front();
          scripts_.pop_front();
        }
      }
      end(c, s.bytes, s.status, s.error, s.sense_key, 0, s.sense_code);
      return s.error;
    }
    default:
      break;
  }
  end(c, 0, KQOR_SCSI_STATUS_CHECK_CONDITION, 0, 5, 0x20);
  return 0;
}

// Walks the scatter list until it or the length runs out. For lba 8 and 16 blocks, off starts at
// 4096 and len at 8192, which two 4096-byte entries use up.
void target::perform(fake_cmd *c) {
  const uint8_t *cdb = c->port.cdb;
  unit *u = c->u;
  uint64_t lba = be(cdb + 2, 8);
  uint64_t len = be(cdb + 10, 4) * 512;
  bool write = cdb[0] == 0x8A;
  uint64_t off = lba * 512;
  std::lock_guard<std::mutex> g(rec_mu_);
  for (uint32_t i = 0; i < c->port.sg_count && len; i++) {
    const platform_sg_entry &e = c->port.sg[i];
    uint64_t n = std::min<uint64_t>(e.dma_length, len);
    if (write)
      platform_dma_from_host(u->pdev, e.dma_address, &u->data[off], n);
    else
      platform_dma_to_host(u->pdev, e.dma_address, &u->data[off], n);
    off += n;
    len -= n;
  }
  // The count is read from the CDB again because len has been counted down.
  if (write) memset(&u->mapped[lba], 1, be(cdb + 10, 4));
}

void target::worker() {
  std::mt19937 rng(std::random_device{}());
  norwyn_spin_lock_irqsave(&lock_);
  for (;;) {
    while (queue_.empty() && !stop_) norwyn_condvar_wait(&cv_, &lock_);
    if (stop_ && queue_.empty()) break;
    // Any queued command: completions come in no particular order.
    size_t pick = std::uniform_int_distribution<size_t>(0, std::min<size_t>(queue_.size(), 4) - 1)(rng);
    fake_cmd *c = queue_[pick];
    queue_.erase(queue_.begin() + static_cast<long>(pick));
    // An aborted command comes back through the queue to be ended, so it must not be hung a second
    // time.
    if (!c->aborted && take(hang)) {
      c->hanging = true;
      active_.push_back(c);
      continue;
    }
    active_.push_back(c);
    bool aborted = c->aborted;
    norwyn_spin_unlock_irqrestore(&lock_);
    int d = delay_us.load();
    if (d > 0) std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, d)(rng)));
    if (!aborted) perform(c);
    bool late_enomem = !aborted && take(enomem_at_end);
    norwyn_spin_lock_irqsave(&lock_);
    ending_++;  // counted in flight until end() is over
    active_.erase(std::remove(active_.begin(), active_.end(), c), active_.end());
    // Read again because an abort may have come while the lock was dropped; the data may then have
    // moved, yet the command still ends as aborted. The waiter and byte count are saved here since
    // end() frees c.
    aborted = c->aborted;
    waiter *w = c->w;
    uint64_t bytes = be(c->port.cdb + 10, 4) * 512;
    norwyn_spin_unlock_irqrestore(&lock_);
    if (aborted) {
      aborted_in_flight_++;
      end(c, 0, KQOR_SCSI_STATUS_CHECK_CONDITION, 0, 0x0B, 0);
    } else if (late_enomem) {
      end(c, 0, 0, -ENOMEM);
    } else {
      end(c, bytes, 0, 0);
    }
    ending_--;
    norwyn_spin_lock_irqsave(&lock_);
    // Signalled only after end(), so an abort returns once the completion is over. Broadcast,
    // because several waiters with their own counts share idle_cv_.
    if (w) {
      w->pending--;
      norwyn_condvar_broadcast(&idle_cv_);
    }
  }
  norwyn_spin_unlock_irqrestore(&lock_);
}

// Marks one command aborted (lock held); answers whether a worker will end it.
bool target::abort_one(fake_cmd *c, bool) {
  c->aborted = true;
  // No worker holds a hanging command, so it returns to the head of the queue for one to end. A
  // command already with a worker needs only the flag.
  if (c->hanging) {
    c->hanging = false;
    active_.erase(std::remove(active_.begin(), active_.end(), c), active_.end());
    queue_.push_front(c);
    norwyn_condvar_signal(&cv_);
  }
  return true;
}

int target::abort_cmd(kqor_port_lu *lu, kqor_port_cmd *cmd) {
  if (abort_fails) return -EIO;
  auto *c = reinterpret_cast<fake_cmd *>(cmd);
  waiter w;
  norwyn_spin_lock_irqsave(&lock_);
  auto q = std::find(queue_.begin(), queue_.end(), c);
  if (q != queue_.end() && !c->aborted) {
    // Not started yet: ends at once, to be retried.
    queue_.erase(q);
    norwyn_spin_unlock_irqrestore(&lock_);
    aborted_queued_++;
    end(c, 0, 0, -EAGAIN);
    return 0;
  }
  auto a = std::find(active_.begin(), active_.end(), c);
  // The list is searched first because a finished command is already freed; c is read only when
  // found.
  if (a == active_.end() || c->aborted) {
    norwyn_spin_unlock_irqrestore(&lock_);
    return 0;
  }
  c->w = &w;
  w.pending = 1;
  abort_one(c, true);
  while (w.pending) norwyn_condvar_wait(&idle_cv_, &lock_);
  norwyn_spin_unlock_irqrestore(&lock_);
  return 0;
}

int target::reset_target(uint32_t tid) {
  if (reset_fails) return -EIO;
  resets_++;
  waiter w;
  std::vector<fake_cmd *> unsent;
  norwyn_spin_lock_irqsave(&lock_);
  for (auto it = queue_.begin(); it != queue_.end();) {
    fake_cmd *c = *it;
    if (c->u->port.target_id == tid && !c->aborted) {
      unsent.push_back(c);
      it = queue_.erase(it);
    } else {
      ++it;
    }
  }
  // A copy, since abort_one may erase from active_ during the loop.
  std::vector<fake_cmd *> act(active_.begin(), active_.end());
  for (auto *c : act) {
    if (c->u->port.target_id != tid || c->aborted) continue;
    c->w = &w;
    w.pending++;
    abort_one(c, true);
  }
  norwyn_spin_unlock_irqrestore(&lock_);
  for (auto *c : unsent) {
    aborted_queued_++;
    end(c, 0, 0, -EAGAIN);
  }
  // The workers may have finished by now; pending is then 0 and there is no wait.
  norwyn_spin_lock_irqsave(&lock_);
  while (w.pending) norwyn_condvar_wait(&idle_cv_, &lock_);
  norwyn_spin_unlock_irqrestore(&lock_);
  return 0;
}

}  // namespace fake_scsi
