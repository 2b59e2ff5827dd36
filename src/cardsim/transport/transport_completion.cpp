// The transport's completion-ring writer and interrupt (see transport.h).
#include "cardsim/transport/transport.h"

#include <cstdio>

#include "platform/dma.h"

namespace cardsim {

namespace {
constexpr uint32_t kEmpty = 0xFFAA55FFu;
constexpr uint32_t kMarker = 0xC0FFEEu;
constexpr uint32_t kAckDisarm = 0x80000000u;
}  // namespace

// mu_ held.
void Transport::write_words(int p, const std::vector<uint32_t> &words) {
  Pipe &pp = pipes_[p];
  const uint64_t base = uint64_t(pp.qe[kQeCringLow / 4]) | uint64_t(pp.qe[kQeCringHigh / 4]) << 32;
  const uint32_t size_words = pp.qe[kQeCringSize / 4] / 4;
  // Sizes of 1 to 3 bytes also round down to zero words; stopping here keeps the wrap below from
  // dividing by zero.
  if (size_words == 0) {
    fail(p, TransportCheck::slot_not_empty, "completion ring not programmed");
    return;
  }
  for (uint32_t w : words) {
    uint64_t at = base + uint64_t(pp.cpos) * 4;
    // The card writes whole 32-bit words, which the host reads as they
    // are: the slot is checked and stored as one word each.
    platform_pci_dev *dev = card_.pci_dev();
    auto *slot = dev ? static_cast<uint32_t *>(platform_dma_bus_to_virt(dev, at, 4)) : nullptr;
    uint32_t old = slot ? __atomic_load_n(slot, __ATOMIC_ACQUIRE) : 0;
    // An unmapped slot is reported as holding 0. Refusal abandons the rest of the record: words
    // already stored stay counted, and cpos stays on the refused slot, so the next record tries it
    // again.
    if (!slot || old != kEmpty) {
      char what[80];
      snprintf(what, sizeof what, "slot %u holds %#x, record %#x not written", pp.cpos, old, w);
      fail(p, TransportCheck::slot_not_empty, what);
      return;
    }
    // The release store keeps ring order visible: a host that load-acquires a later word also sees
    // the words before it.
    __atomic_store_n(slot, w, __ATOMIC_RELEASE);
    // With a 16-byte ring, cpos goes 0, 1, 2, 3, 0, while written keeps growing across wraps.
    pp.cpos = (pp.cpos + 1) % size_words;
    pp.written++;
  }
  irq_check_ = true;
  cv_.notify_all();
}

// mu_ held.
void Transport::queue_engine_write(int p, uint32_t reg, uint32_t value) {
  Pipe &pp = pipes_[p];
  switch (reg) {
    case kQeCringSize:
      // A restart leaves held as it was, so an earlier hold still blocks the interrupt.
      pp.cpos = 0;
      pp.written = pp.acked = 0;
      pp.armed = true;
      break;
    case kQeEnable1:
      pp.held = value != 0;
      break;
    case kQeAck:
      pp.acks.push_back(value);
      // For example, 0x80000003 acknowledges 3 words but leaves armed and held unchanged.
      pp.acked += value & ~kAckDisarm;
      if (!(value & kAckDisarm)) {
        pp.armed = true;
        pp.held = false;
      }
      if (pp.acked >= pp.written) card_.clear_interrupt_status(p, 1);
      break;
    default:
      return;
  }
  irq_check_ = true;
  cv_.notify_all();
}

// On the component's thread: raises the interrupt of every pipeline that is
// armed, not held and has unacknowledged words.
void Transport::raise_due() {
  for (int p = 0; p < card_.pipelines(); p++) {
    bool raise = false;
    {
      std::lock_guard<std::mutex> g(mu_);
      Pipe &pp = pipes_[p];
      if (pp.armed && !pp.held && pp.written > pp.acked) {
        // Disarming under the lock makes later passes skip this pipeline until an acknowledge
        // without bit 31, or a ring size write, arms it again.
        pp.armed = false;
        pp.raised++;
        raise = true;
      }
    }
    // Posted after mu_ is released, because the mutex is not recursive and a handler calling back
    // into these methods would deadlock.
    if (raise) card_.post_interrupt(p, 1);
  }
}

void Transport::emit(int p, uint32_t record, const std::vector<uint32_t> &block, bool marker) {
  std::vector<uint32_t> words{record};
  words.insert(words.end(), block.begin(), block.end());
  // A two-word block gives four words: record, both block words, marker. One lock hold then keeps
  // concurrent records from interleaving.
  if (marker || !block.empty()) words.push_back(kMarker);
  std::lock_guard<std::mutex> g(mu_);
  write_words(p, words);
}

uint64_t Transport::completion_words(int p) const {
  std::lock_guard<std::mutex> g(mu_);
  return pipes_[p].written;
}

uint64_t Transport::acknowledged(int p) const {
  std::lock_guard<std::mutex> g(mu_);
  return pipes_[p].acked;
}

uint64_t Transport::interrupts_raised(int p) const {
  std::lock_guard<std::mutex> g(mu_);
  return pipes_[p].raised;
}

std::vector<uint32_t> Transport::ack_log(int p) const {
  std::lock_guard<std::mutex> g(mu_);
  return pipes_[p].acks;
}

}  // namespace cardsim
