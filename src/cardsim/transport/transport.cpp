// The card's transport (see transport.h).
#include "cardsim/transport/transport.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace cardsim {

namespace {
constexpr uint32_t kControlDoneBits = 0x600u | 0x800000u;  // stop done (bits 9-10), reset done (bit 23)
// Each descriptor log stops growing at this length too.
constexpr size_t kLogCap = 1u << 20;                       // entries kept for entry_log()
constexpr size_t kFetchChunk = 64u << 10;
// A stream buffer drops its consumed front once this much of it is consumed.
constexpr size_t kCompactAt = 1u << 20;

// Built from the same list as the texts below, so one index serves both; check_name uses the enum
// value as that index.
const char *const kCheckNames[] = {
#define CARDSIM_TRANSPORT_CHECK(name, text) #name,
#include "cardsim/transport/transport_checks.def"
#undef CARDSIM_TRANSPORT_CHECK
};
const char *const kCheckTexts[] = {
#define CARDSIM_TRANSPORT_CHECK(name, text) text,
#include "cardsim/transport/transport_checks.def"
#undef CARDSIM_TRANSPORT_CHECK
};
}  // namespace

Transport::Transport(Card &card) : card_(card), checks_(kCheckNames, kCheckTexts) {}

// A std::thread destroyed while still joinable ends the process, so the thread is joined here at
// the latest.
Transport::~Transport() { stop(); }

const char *Transport::check_name(TransportCheck c) { return kCheckNames[size_t(c)]; }

void Transport::start() {
  std::lock_guard<std::mutex> g(mu_);
  // A second start is a no-op; after stop() the thread is no longer joinable, so the component can
  // be started again.
  if (thread_.joinable()) return;
  stopping_ = false;
  thread_ = std::thread([this] { run(); });
}

void Transport::stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // Joined without mu_, because run() needs that lock to see stopping_. The ring thread itself
  // must not call stop(), as it cannot join itself. A batch in progress is finished first; those
  // still queued are dropped below.
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> g(mu_);
  batches_.clear();
  busy_ = false;
  idle_cv_.notify_all();
}

// Marks n bytes of a stream buffer consumed; the consumed front goes when
// the buffer empties or once it is large (one move per kCompactAt bytes).
void Transport::consume(std::vector<uint8_t> &buf, size_t *pos, size_t n) {
  *pos += n;
  if (*pos == buf.size()) {
    buf.clear();
    *pos = 0;
  } else if (*pos >= kCompactAt) {
    buf.erase(buf.begin(), buf.begin() + long(*pos));
    *pos = 0;
  }
}

// Buffer and position go together: a position left past the end would make size minus position
// wrap to a huge count.
void Transport::clear_stream(std::vector<uint8_t> &buf, size_t *pos) {
  buf.clear();
  *pos = 0;
}

// mu_ held.
void Transport::fail(int p, TransportCheck c, const std::string &detail) {
  checks_.fail("card " + std::to_string(card_.index()) + " pipeline " + std::to_string(p), c, detail);
}

// ---- registers (handlers: the caller's thread, never blocking) ----

uint32_t Transport::read(int p, int window, uint32_t reg) {
  std::lock_guard<std::mutex> g(mu_);
  Pipe &pp = pipes_[p];
  // Window 0 is the write engine, 1 the read engine and 2 the queue engine; reg is a byte offset
  // in the window, hence the division by 4.
  if (window == 2) return pp.qe[reg / 4];
  uint32_t v = pp.eng[window].regs[reg / 4];
  // The done bits read back as 0 whatever was written to them.
  if (reg == kEngControl0 || (window == 0 && reg == kEngControl1)) v &= ~kControlDoneBits;
  return v;
}

void Transport::write(int p, int window, uint32_t reg, uint32_t value) {
  // Filled in by write_locked under the lock and called after it is released: the packetizer's
  // listener takes its own mutex and then calls back into host_owed and take_host, which lock mu_.
  std::function<void(int)> listener;
  {
    std::unique_lock<std::mutex> g(mu_);
    write_locked(p, window, reg, value, &listener);
    // A stop or reset of the write engine completes once the command-ring
    // engine is between batches (a batch in progress stops at its next
    // entry), unless the ring engine itself performs this write.
    const bool halt = window == 0 && (reg == kEngControl0 || reg == kEngControl1) && !(value & 1u);
    // The wait gives up mu_, so the ring thread can get on. That thread must not wait here, since
    // busy_ stays true until its own batch ends. One thread serves both pipelines, so a batch of
    // the other pipeline is waited for as well.
    if (halt && std::this_thread::get_id() != thread_.get_id()) idle_cv_.wait(g, [this] { return !busy_; });
  }
  // Host bytes arrived for the packetizer: it takes them outside this lock.
  if (listener) listener(p);
}

// mu_ held.
void Transport::write_locked(int p, int window, uint32_t reg, uint32_t value, std::function<void(int)> *listener) {
  Pipe &pp = pipes_[p];
  if (window == 2) {
    pp.qe[reg / 4] = value;
    queue_engine_write(p, reg, value);
    return;
  }
  Engine &e = pp.eng[window];
  e.regs[reg / 4] = value;
  if (reg == kEngControl0 || (window == 0 && reg == kEngControl1)) {
    control(p, window, value);
  } else if (reg == kDescAddrHigh) {
    // The sink grows only when pump moved host bytes, so a descriptor that merely joins the queue
    // does not wake the listener.
    const size_t before = pp.sink.size();
    queue_descriptor(p, window);
    if (window == 0 && pp.sink.size() != before && host_listener_) *listener = host_listener_;
  } else if (window == 0 && reg == kDoorbell) {
    doorbell(p, value);
  } else if ((window == 0 && reg == kTestSink) || (window == 1 && reg == kTestSource)) {
    // Lets a test create demand by register, in place of the packet engines.
    e.wanted += value;
    pump(p, window);
  }
}

// mu_ held.
void Transport::control(int p, int q, uint32_t value) {
  Engine &e = pipes_[p].eng[q];
  if (value & 1u) {
    e.halted = false;
    return;
  }
  // Halting forgets the queued descriptors, the progress in the front one and the open demand.
  // Bytes already in the write engine's sink stay there for the packetizer, while the read
  // engine's source is emptied.
  e.halted = true;
  e.fifo.clear();
  e.front_done = 0;
  e.wanted = 0;
  if (q == 1) clear_stream(pipes_[p].source, &pipes_[p].source_pos);
}

// mu_ held.
void Transport::doorbell(int p, uint32_t bytes) {
  Pipe &pp = pipes_[p];
  uint32_t size = pp.eng[0].regs[kCmdSize / 4];
  pp.doorbells.push_back(bytes);
  if (size == 0 || size % 8) {
    fail(p, TransportCheck::ring_unprogrammed, "doorbell of " + std::to_string(bytes) + " bytes");
    return;
  }
  // An entry is 8 bytes, and a batch may end at the ring's end but not cross it: with size 4096
  // and position 4000, 96 bytes are taken and bring the position to 0, 104 are refused. The 64-bit
  // sum cannot wrap.
  if (bytes == 0 || bytes % 8 || uint64_t(pp.announce_pos) + bytes > size) {
    fail(p, TransportCheck::doorbell_bad,
         std::to_string(bytes) + " bytes at ring byte " + std::to_string(pp.announce_pos));
    return;
  }
  // Both are running totals, so their difference is what the ring thread still has to fetch. An
  // overrun is recorded, but the batch is queued all the same.
  uint64_t outstanding = pp.announced - pp.fetched;
  if (outstanding + bytes > size)
    fail(p, TransportCheck::ring_overrun,
         std::to_string(outstanding) + " bytes not yet fetched, " + std::to_string(bytes) + " more announced");
  pp.announced += bytes;
  pp.announce_pos = (pp.announce_pos + bytes) % size;
  batches_.push_back({p, bytes});
  cv_.notify_all();
}

// mu_ held.
void Transport::queue_descriptor(int p, int q) {
  Engine &e = pipes_[p].eng[q];
  uint32_t len = e.regs[kDescLength / 4];
  TransportDescriptor d{uint64_t(e.regs[kDescAddrLow / 4]) | uint64_t(e.regs[kDescAddrHigh / 4]) << 32,
                        len & ~kDescInterrupt, (len & kDescInterrupt) != 0};
  // Logged ahead of the checks, so the log also shows descriptors that are refused or that reach a
  // halted engine.
  if (e.log.size() < kLogCap) e.log.push_back(d);
  char what[96];
  snprintf(what, sizeof what, "%s descriptor %#llx length %#x", q ? "read" : "write",
           static_cast<unsigned long long>(d.bus), d.length);
  if (d.bus % 8 || d.length % 8) {
    fail(p, TransportCheck::descriptor_misaligned, what);
    return;
  }
  if (d.length == 0) {
    fail(p, TransportCheck::descriptor_zero_length, what);
    return;
  }
  if (e.halted) return;
  e.fifo.push_back(d);
  pump(p, q);
}

// Moves bytes between the queued descriptors and the commands that want
// them; mu_ held.
void Transport::pump(int p, int q) {
  // Runs whenever demand or descriptors are added, and stops when either runs out. With 5000 bytes
  // wanted and two descriptors of 4096, the first pass moves 4096 and retires the first; the
  // second moves 904 and leaves front_done at 904 for the next demand.
  Pipe &pp = pipes_[p];
  Engine &e = pp.eng[q];
  if (e.halted) {
    e.wanted = 0;
    if (q == 1) clear_stream(pp.source, &pp.source_pos);
    return;
  }
  std::vector<uint8_t> buf;
  while (e.wanted && !e.fifo.empty()) {
    TransportDescriptor &d = e.fifo.front();
    uint32_t n = uint32_t(std::min<uint64_t>(e.wanted, d.length - e.front_done));
    int rc;
    if (q == 0) {
      // Straight into the sink's tail, which shrinks back on a failed transfer.
      const size_t at = pp.sink.size();
      pp.sink.resize(at + n);
      rc = card_.dma_from_host(d.bus + e.front_done, pp.sink.data() + at, n);
      if (rc != 0) pp.sink.resize(at);
    } else {
      // The card's bytes first, then the byte pattern; the pattern counts
      // every byte produced, fed or not. Fed bytes go to host memory from
      // the source buffer itself.
      const uint32_t fed = uint32_t(std::min<size_t>(n, pp.source.size() - pp.source_pos));
      const uint8_t *from;
      if (fed == n) {
        from = pp.source.data() + pp.source_pos;
      } else {
        buf.resize(n);
        if (fed) memcpy(buf.data(), pp.source.data() + pp.source_pos, fed);
        for (uint32_t i = fed; i < n; i++) buf[i] = uint8_t(pp.pattern + i);
        from = buf.data();
      }
      rc = card_.dma_to_host(d.bus + e.front_done, from, n);
      pp.pattern += n;
      if (fed) consume(pp.source, &pp.source_pos, fed);
    }
    if (rc != 0) {
      char what[96];
      snprintf(what, sizeof what, "%s descriptor %#llx length %#x: %d", q ? "read" : "write",
               static_cast<unsigned long long>(d.bus), d.length, rc);
      fail(p, TransportCheck::descriptor_unmapped, what);
    } else {
      e.bytes += n;
    }
    // Progress counts after a failed transfer too, so the loop ends and later bytes keep their
    // place. For the write engine host_owed then falls without the sink growing, and
    // Packet::resolve_pieces makes up the shortfall with zeros.
    e.wanted -= n;
    e.front_done += n;
    if (e.front_done == d.length) {
      // Copied first, because pop_front destroys the descriptor d refers to.
      bool interrupt = d.interrupt;
      e.fifo.pop_front();
      e.front_done = 0;
      // Kept to 24 bits so that it fits above the 8-bit kind in one record word: the third
      // descriptor gives 0x35B.
      e.done = (e.done + 1) & 0xFFFFFFu;
      if (q == 1 && interrupt) write_words(p, {0x5Bu | (e.done << 8)});
    }
  }
}

// mu_ held.
void Transport::end_of_batch(int p) {
  // Demand and descriptors should have cancelled out by now. Whatever is left on either side is
  // reported and dropped, or it would be paired with the next request's bytes and shift that
  // stream.
  for (int q = 0; q < 2; q++) {
    Engine &e = pipes_[p].eng[q];
    const char *name = q ? "read" : "write";
    if (e.wanted) {
      fail(p, TransportCheck::stream_short, std::string(name) + " stream: " + std::to_string(e.wanted) +
                                                " bytes wanted without a descriptor");
      e.wanted = 0;
      // Card bytes no descriptor took are gone with the request they were for.
      if (q == 1) clear_stream(pipes_[p].source, &pipes_[p].source_pos);
    }
    if (!e.fifo.empty()) {
      uint64_t left = 0;
      for (auto &d : e.fifo) left += d.length;
      // The front descriptor may be partly used: one of 4096 bytes with 904 done counts as 3192.
      left -= e.front_done;
      fail(p, TransportCheck::stream_excess, std::string(name) + " stream: " + std::to_string(left) +
                                                 " bytes in " + std::to_string(e.fifo.size()) + " descriptors");
      e.fifo.clear();
      e.front_done = 0;
    }
  }
}

// ---- the command-ring engine's thread ----

void Transport::run() {
  std::unique_lock<std::mutex> g(mu_);
  for (;;) {
    // The predicate is checked under mu_, so work added before the wait is not missed. Stopping
    // comes before queued batches, and a due interrupt check before the next batch.
    cv_.wait(g, [this] { return stopping_ || !batches_.empty() || irq_check_; });
    if (stopping_) return;
    if (irq_check_) {
      irq_check_ = false;
      g.unlock();
      raise_due();
      g.lock();
      continue;
    }
    Batch b = batches_.front();
    batches_.pop_front();
    // Set under the same lock as the pop, so wait_idle cannot see an empty queue while this batch
    // is still to be done.
    busy_ = true;
    g.unlock();
    fetch(b);
    g.lock();
    busy_ = false;
    idle_cv_.notify_all();
  }
}

// Performs one doorbell's batch: takes the ring registers under the lock, copies the entries from
// host memory without it, moves the ring position on, writes each entry to the BAR and then
// settles the streams. The lock is held only in short stretches, because the BAR writes may come
// back into write().
void Transport::fetch(const Batch &b) {
  FaultHit hit{};
  FaultTable &faults = card_.faults();
  if (faults.any() && faults.check(FaultOp::ring_fetch, FaultEvent{}, &hit) && hit.action == FaultAction::delay)
    std::this_thread::sleep_for(std::chrono::microseconds(hit.arg));
  uint64_t base;
  uint32_t size, pos;
  {
    std::lock_guard<std::mutex> g(mu_);
    Pipe &pp = pipes_[b.pipeline];
    if (pp.eng[0].halted) {
      // Announced to a halted engine: skipped, the producer moved on.
      size = pp.eng[0].regs[kCmdSize / 4];
      // Still counted as fetched, so the overrun check and wait_idle stay right and the next batch
      // starts at its own place.
      pp.fetched += b.bytes;
      pp.fetch_pos = size ? uint32_t((uint64_t(pp.fetch_pos) + b.bytes) % size) : 0;
      return;
    }
    base = uint64_t(pp.eng[0].regs[kCmdBaseLow / 4]) | uint64_t(pp.eng[0].regs[kCmdBaseHigh / 4]) << 32;
    size = pp.eng[0].regs[kCmdSize / 4];
    pos = pp.fetch_pos;
  }
  std::vector<uint32_t> words(b.bytes / 4);
  bool ok = true;
  // A linear read is enough, since doorbell refuses a batch that crosses the ring's end. A batch
  // of 100000 bytes is read as 65536 and then 34464; a failed piece ends the loop.
  for (uint32_t at = 0; at < b.bytes && ok; at += uint32_t(kFetchChunk)) {
    uint32_t n = std::min<uint32_t>(uint32_t(kFetchChunk), b.bytes - at);
    ok = card_.dma_from_host(base + pos + at, reinterpret_cast<uint8_t *>(words.data()) + at, n) == 0;
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    Pipe &pp = pipes_[b.pipeline];
    // Moved on before the result is looked at: an unmapped batch is skipped whole, with no entry
    // performed, and the next one is still found at the right position.
    pp.fetched += b.bytes;
    pp.fetch_pos = size ? uint32_t((uint64_t(pos) + b.bytes) % size) : 0;
    if (!ok) {
      char what[64];
      snprintf(what, sizeof what, "%u bytes at %#llx", b.bytes, static_cast<unsigned long long>(base + pos));
      fail(b.pipeline, TransportCheck::ring_unmapped, what);
      return;
    }
  }
  const uint32_t bar_size = uint32_t(card_.profile().bar_size);
  // An entry is a pair of words, the value first and then the BAR offset it goes to.
  for (size_t i = 0; i + 1 < words.size(); i += 2) {
    uint32_t value = words[i], off = words[i + 1];
    if (faults.any() && faults.check(FaultOp::ring_entry, FaultEvent{off}, &hit)) {
      // A dropped entry is neither counted nor logged. The value action replaces the value by the
      // argument; any other action flips the argument's bits in it, so 0x10 with argument 0x1
      // becomes 0x11.
      if (hit.action == FaultAction::drop) continue;
      value = hit.action == FaultAction::value ? uint32_t(hit.arg) : value ^ uint32_t(hit.arg);
    }
    {
      std::lock_guard<std::mutex> g(mu_);
      // Looked at again for each entry, as an earlier entry or another thread may have halted the
      // engine meanwhile.
      Pipe &pp = pipes_[b.pipeline];
      // A halted write engine performs nothing more of the batch.
      if (pp.eng[0].halted) break;
      // Counts and logs a bad entry too; only its BAR write is left out, and the batch goes on.
      pp.performed++;
      if (pp.entries.size() < kLogCap) pp.entries.emplace_back(value, off);
      if (off % 4 || off >= bar_size) {
        char what[64];
        snprintf(what, sizeof what, "value %#x at BAR offset %#x", value, off);
        fail(b.pipeline, TransportCheck::entry_bad, what);
        continue;
      }
    }
    card_.bar_write32(off, value);
  }
  std::function<void(int)> listener;
  {
    std::lock_guard<std::mutex> g(mu_);
    // A batch that ends at the ring's end is continued by the next doorbell.
    if (pipes_[b.pipeline].fetch_pos != 0) {
      // Read before end_of_batch sets it to 0, as it tells whether the packetizer was left
      // waiting.
      const uint64_t wanted = pipes_[b.pipeline].eng[0].wanted;
      end_of_batch(b.pipeline);
      // Host bytes the packetizer will not get: it settles them now.
      if (wanted) listener = host_listener_;
    }
  }
  if (listener) listener(b.pipeline);
}

// ---- views for tests ----

bool Transport::wait_idle(int p, int timeout_ms) {
  std::unique_lock<std::mutex> g(mu_);
  return idle_cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] {
    // All three are needed: fetch raises the fetched total before it performs the entries, so
    // equal totals alone do not mean the batch is over. Answers false on timeout.
    return !busy_ && batches_.empty() && pipes_[p].fetched == pipes_[p].announced;
  });
}

uint64_t Transport::entries_performed(int p) const {
  std::lock_guard<std::mutex> g(mu_);
  return pipes_[p].performed;
}

std::vector<std::pair<uint32_t, uint32_t>> Transport::entry_log(int p) const {
  std::lock_guard<std::mutex> g(mu_);
  return pipes_[p].entries;
}

std::vector<uint32_t> Transport::doorbell_log(int p) const {
  std::lock_guard<std::mutex> g(mu_);
  return pipes_[p].doorbells;
}

void Transport::clear_logs(int p) {
  std::lock_guard<std::mutex> g(mu_);
  // Only the logs go; the performed, done and byte counters keep running.
  pipes_[p].entries.clear();
  pipes_[p].doorbells.clear();
  pipes_[p].eng[0].log.clear();
  pipes_[p].eng[1].log.clear();
}

std::vector<TransportDescriptor> Transport::descriptor_log(int p, int queue) const {
  std::lock_guard<std::mutex> g(mu_);
  return pipes_[p].eng[queue & 1].log;
}

uint32_t Transport::descriptors_done(int p, int queue) const {
  std::lock_guard<std::mutex> g(mu_);
  return pipes_[p].eng[queue & 1].done;
}

uint64_t Transport::bytes_moved(int p, int queue) const {
  std::lock_guard<std::mutex> g(mu_);
  // Counts successful transfers only, unlike the descriptor count, which includes failed ones.
  return pipes_[p].eng[queue & 1].bytes;
}

void Transport::set_host_listener(std::function<void(int)> listener) {
  std::lock_guard<std::mutex> g(mu_);
  // An empty function removes the listener. Callers work on a copy taken under the lock, so a call
  // already begun can still be running when this returns.
  host_listener_ = std::move(listener);
}

uint64_t Transport::host_owed(int p) const {
  std::lock_guard<std::mutex> g(mu_);
  // Host bytes the packetizer may still expect: those not yet transferred plus those waiting in
  // the sink. Of 4096 wanted with 1000 arrived and 200 taken, 3096 + 800 = 3896 remain.
  return pipes_[p].eng[0].wanted + (pipes_[p].sink.size() - pipes_[p].sink_pos);
}

void Transport::want_host(int p, uint64_t bytes) {
  std::lock_guard<std::mutex> g(mu_);
  // The listener is not called from here: the packetizer holds its own mutex during this call and
  // resolves its pieces itself afterwards.
  pipes_[p].eng[0].wanted += bytes;
  pump(p, 0);
}

size_t Transport::take_host(int p, uint8_t *out, size_t len) {
  std::lock_guard<std::mutex> g(mu_);
  Pipe &pp = pipes_[p];
  // Gives what is there and never waits; 0 means nothing has arrived, and the packetizer tries
  // again when the listener is called.
  const size_t n = std::min(len, pp.sink.size() - pp.sink_pos);
  if (!n) return 0;
  memcpy(out, pp.sink.data() + pp.sink_pos, n);
  consume(pp.sink, &pp.sink_pos, n);
  return n;
}

void Transport::put_card(int p, const uint8_t *data, size_t len) {
  std::lock_guard<std::mutex> g(mu_);
  Pipe &pp = pipes_[p];
  pp.source.insert(pp.source.end(), data, data + len);
  // Demand grows by exactly the bytes added, so they bring no pattern bytes with them. On a halted
  // engine pump discards both.
  pp.eng[1].wanted += len;
  pump(p, 1);
}

std::vector<uint8_t> Transport::take_sink(int p) {
  std::lock_guard<std::mutex> g(mu_);
  Pipe &pp = pipes_[p];
  std::vector<uint8_t> out(pp.sink.begin() + long(pp.sink_pos), pp.sink.end());
  clear_stream(pp.sink, &pp.sink_pos);
  return out;
}

void Transport::feed_source(int p, const std::vector<uint8_t> &bytes) {
  std::lock_guard<std::mutex> g(mu_);
  Pipe &pp = pipes_[p];
  // Adds no demand: without queued demand the bytes stay in the source until a write of the test
  // source register or put_card asks for them.
  pp.source.insert(pp.source.end(), bytes.begin(), bytes.end());
}

// ---- registration ----

namespace {
std::unique_ptr<Component> make(Card &card) {
  auto t = std::make_unique<Transport>(card);
  Transport *self = t.get();
  for (int p = 0; p < card.pipelines(); p++) {
    // The order of the windows is the window number that read and write switch on.
    struct Win {
      uint32_t base, size;
    } wins[3] = {{Transport::write_engine(p), kWriteEngineWindowSize},
                 {Transport::read_engine(p), kEngineWindowSize},
                 {Transport::queue_engine(p), kEngineWindowSize}};
    for (int w = 0; w < 3; w++) {
      uint32_t base = wins[w].base;
      // The handlers keep the raw component pointer, so the component must outlive the claims;
      // base is captured by value because wins ends with the loop pass.
      card.claim(base, wins[w].size,
                 {[self, p, w, base](uint32_t o) { return self->read(p, w, o - base); },
                  [self, p, w, base](uint32_t o, uint32_t v) { self->write(p, w, o - base, v); }, true},
                 "transport");
    }
  }
  return t;
}
}  // namespace
CARDSIM_REGISTER_COMPONENT(transport, make);

}  // namespace cardsim
