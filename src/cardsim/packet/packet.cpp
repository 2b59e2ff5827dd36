// The card's packet engines: packetizer and depacketizer (see packet.h).
#include "cardsim/packet/packet.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "cardsim/nand/nand.h"
#include "cardsim/transport/transport.h"

namespace cardsim {

namespace {

// The chain bit of a packet header's opcode byte (bits 0-7 of the high word).
constexpr uint32_t kChainBit = 0x08;

const char *const kCheckNames[] = {
#define CARDSIM_PACKET_CHECK(name, text) #name,
#include "cardsim/packet/packet_checks.def"
#undef CARDSIM_PACKET_CHECK
};
const char *const kCheckTexts[] = {
#define CARDSIM_PACKET_CHECK(name, text) text,
#include "cardsim/packet/packet_checks.def"
#undef CARDSIM_PACKET_CHECK
};

constexpr uint32_t kWordFixed = 1u << 28, kWordReserved = 3u << 29, kWordReport = 1u << 31;
constexpr uint32_t kPktCountMask = 0x7FFFFF, kDepktCountMask = 0xFFFF;
constexpr size_t kFailureLogCap = 4096;

struct Word {
  uint32_t op, blocks, words;
  bool report;
  uint64_t block_bytes() const { return uint64_t(words) * 8; }
  uint64_t bytes() const { return uint64_t(blocks) * block_bytes(); }
};

Word decode(uint32_t w) {
  return Word{w & 7, (w >> 3) & 0x7FFF, (w >> 18) & 0x3FF, (w & kWordReport) != 0};
}

void put_le32(uint8_t *at, uint32_t v) {
  for (int i = 0; i < 4; i++) at[i] = uint8_t(v >> (8 * i));
}

uint32_t get_le32(const uint8_t *at) {
  return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

std::string hex(uint32_t v) {
  char b[16];
  snprintf(b, sizeof b, "%#x", v);
  return b;
}

}  // namespace

Packet::Packet(Card &card) : card_(card), checks_(kCheckNames, kCheckTexts) {}

void Packet::start() {
  std::lock_guard<std::mutex> g(mu_);
  wire();
}

void Packet::stop() {
  std::lock_guard<std::mutex> g(mu_);
  if (transport_) transport_->set_host_listener(nullptr);
}

// mu_ held. Finds the neighbours (also for cards off the bus, which are
// never started) and asks the transport to say when host bytes arrive.
void Packet::wire() {
  if (transport_ && nand_) return;
  transport_ = card_.find_component<Transport>();
  nand_ = card_.find_component<Nand>();
  if (transport_) transport_->set_host_listener([this](int p) {
    std::lock_guard<std::mutex> g(mu_);
    resolve(p);
  });
}

// ---- checker ----

const char *Packet::check_name(PacketCheck c) { return kCheckNames[size_t(c)]; }

void Packet::fail(int p, PacketCheck c, const std::string &detail) {
  checks_.fail("card " + std::to_string(card_.index()) + " pipeline " + std::to_string(p), c, detail);
}

// ---- views ----

uint32_t Packet::packetizer_commands(int p) const {
  std::lock_guard<std::mutex> g(mu_);
  return pipes_[p].pk_count;
}

uint32_t Packet::depacketizer_commands(int p) const {
  std::lock_guard<std::mutex> g(mu_);
  return pipes_[p].dp_count;
}

uint64_t Packet::bytes_packetized(int p) const {
  std::lock_guard<std::mutex> g(mu_);
  return pipes_[p].packetized;
}

uint64_t Packet::bytes_delivered(int p) const {
  std::lock_guard<std::mutex> g(mu_);
  return pipes_[p].delivered;
}

uint64_t Packet::bytes_dropped(int p) const {
  std::lock_guard<std::mutex> g(mu_);
  return pipes_[p].dropped;
}

std::vector<TagFailure> Packet::tag_failures(int p) const {
  std::lock_guard<std::mutex> g(mu_);
  return pipes_[p].failures;
}

// ---- registers ----

uint32_t Packet::read(int p, uint32_t reg) {
  std::lock_guard<std::mutex> g(mu_);
  wire();
  restart_if_due(p);
  const Pipe &pp = pipes_[p];
  switch (reg) {
    case kPktWord: return 0;
    case kPktCount: return pp.pk_count & kPktCountMask;
    case kPktTagLow: return pp.pk_low;
    case kPktTagHigh: return pp.pk_high;
    case kDepktWord: return 0;
    case kDepktCount: return pp.dp_count & kDepktCountMask;
    case kDepktTagLow: return pp.dp_low;
    case kDepktTagHigh: return pp.dp_high;
    default: return 0;
  }
}

void Packet::write(int p, uint32_t reg, uint32_t value) {
  std::lock_guard<std::mutex> g(mu_);
  wire();
  restart_if_due(p);
  Pipe &pp = pipes_[p];
  switch (reg) {
    case kPktWord: packetize(p, value); break;
    case kPktTagLow: pp.pk_low = value; break;
    case kPktTagHigh: pp.pk_high = value; break;
    case kDepktWord: depacketize(p, value); break;
    case kDepktTagLow: pp.dp_low = value; break;
    case kDepktTagHigh: pp.dp_high = value; break;
    default: break;  // the count registers are read-only
  }
}

// mu_ held. The NAND component's count restart (bring-up) restarts the
// engines' command counts too.
void Packet::restart_if_due(int p) {
  if (!nand_) return;
  const uint64_t r = nand_->count_restarts(p);
  Pipe &pp = pipes_[p];
  if (r == pp.restarts) return;
  pp.restarts = r;
  pp.pk_count = pp.dp_count = 0;
}

// ---- packetizer ----

// mu_ held.
void Packet::packetize(int p, uint32_t word) {
  Pipe &pp = pipes_[p];
  const Word w = decode(word);
  pp.pk_count++;
  if (!(word & kWordFixed) || (word & kWordReserved) || w.op > 2 || !w.blocks || !w.words) {
    fail(p, PacketCheck::word_bad, "packetizer word " + hex(word));
  } else {
    const uint64_t produced = w.op == 2 ? uint64_t(w.blocks) * (8 + w.block_bytes()) : w.bytes();
    if (nand_) nand_->packetizer_announce(p, produced);
    pp.packetized += produced;
    switch (w.op) {
      case 0: add_host(p, w.bytes()); break;
      case 1: add_literal(p, std::vector<uint8_t>(size_t(w.bytes()), 0)); break;
      case 2:
        for (uint32_t i = 0; i < w.blocks; i++) {
          std::vector<uint8_t> header(8);
          put_le32(header.data(), pp.pk_high);
          put_le32(header.data() + 4, pp.pk_low);
          pp.pk_low++;  // bits 0-31 only: the high word never carries
          add_literal(p, std::move(header));
          add_host(p, w.block_bytes());
        }
        break;
    }
    resolve(p);
  }
  // The report goes out once every byte of the command is in the write
  // buffer: a command that still waits for host bytes reports when they
  // come, so the host never sees its buffer done before the card read it.
  if (w.report) {
    pp.reports.emplace_back(pp.queued, kPktRecordKind | (pp.pk_count & kPktCountMask) << 8);
    emit_reports(p);
  }
}

// mu_ held.
void Packet::emit_reports(int p) {
  Pipe &pp = pipes_[p];
  while (!pp.reports.empty() && pp.moved >= pp.reports.front().first) {
    if (transport_ && card_.plugged()) transport_->emit(p, pp.reports.front().second);
    pp.reports.pop_front();
  }
}

// mu_ held.
void Packet::add_literal(int p, std::vector<uint8_t> bytes) {
  Pipe &pp = pipes_[p];
  pp.queued += bytes.size();
  if (!pp.pieces.empty() && !pp.pieces.back().host) {
    auto &b = pp.pieces.back().bytes;
    b.insert(b.end(), bytes.begin(), bytes.end());
    return;
  }
  pp.pieces.push_back(Piece{std::move(bytes), 0});
}

// mu_ held.
void Packet::add_host(int p, uint64_t bytes) {
  Pipe &pp = pipes_[p];
  if (!bytes) return;
  pp.queued += bytes;
  if (transport_) transport_->want_host(p, bytes);
  if (!pp.pieces.empty() && pp.pieces.back().host) {
    pp.pieces.back().host += bytes;
    return;
  }
  pp.pieces.push_back(Piece{{}, bytes});
}

// mu_ held. Moves the pieces that are complete into the write buffer, in
// order, stopping at host bytes that have not arrived yet. Host bytes the
// transport gave up on (no descriptor carried them by the end of the
// batch: its stream_short) become zeros, so the page keeps its count and
// later bytes keep their place.
void Packet::resolve(int p) {
  resolve_pieces(p);
  emit_reports(p);
}

// mu_ held.
void Packet::resolve_pieces(int p) {
  Pipe &pp = pipes_[p];
  if (transport_) {
    uint64_t pending = 0;
    for (const Piece &x : pp.pieces) pending += x.host;
    const uint64_t owed = transport_->host_owed(p);
    uint64_t cut = pending > owed ? pending - owed : 0;
    for (size_t i = pp.pieces.size(); i-- > 0 && cut;) {
      if (!pp.pieces[i].host) continue;
      const uint64_t n = std::min(cut, pp.pieces[i].host);
      pp.pieces[i].host -= n;
      cut -= n;
      pp.pieces.insert(pp.pieces.begin() + long(i) + 1, Piece{std::vector<uint8_t>(size_t(n), 0), 0});
    }
  }
  std::vector<uint8_t> buf;
  while (!pp.pieces.empty()) {
    Piece &front = pp.pieces.front();
    if (!front.host) {
      if (nand_) nand_->packetizer_fill(p, front.bytes.data(), front.bytes.size());
      pp.moved += front.bytes.size();
      pp.pieces.pop_front();
      continue;
    }
    if (!transport_) return;
    buf.resize(size_t(std::min<uint64_t>(front.host, 1u << 16)));
    const size_t n = transport_->take_host(p, buf.data(), buf.size());
    if (!n) return;
    if (nand_) nand_->packetizer_fill(p, buf.data(), n);
    pp.moved += n;
    front.host -= n;
    if (!front.host) pp.pieces.pop_front();
  }
}

// ---- depacketizer ----

// mu_ held. Takes len bytes of the read FIFO; bytes it lacks read as zero.
void Packet::take_fifo(int p, uint8_t *out, size_t len, const char *what) {
  const size_t n = nand_ ? nand_->take_read_fifo(p, out, len) : 0;
  if (n < len) {
    memset(out + n, 0, len - n);
    fail(p, PacketCheck::read_fifo_short,
         std::string(what) + " wants " + std::to_string(len) + " bytes, the read FIFO holds " + std::to_string(n));
  }
}

// mu_ held.
void Packet::depacketize(int p, uint32_t word) {
  Pipe &pp = pipes_[p];
  const Word w = decode(word);
  const uint32_t sequence = pp.dp_count++;
  if (!(word & kWordFixed) || (word & kWordReserved) || w.report || !w.blocks || !w.words) {
    fail(p, PacketCheck::word_bad, "depacketizer word " + hex(word));
    return;
  }
  std::vector<uint8_t> buf;
  auto deliver = [&](const uint8_t *data, size_t len) {
    if (transport_) transport_->put_card(p, data, len);
    pp.delivered += len;
  };
  switch (w.op) {
    case 0:
      buf.resize(size_t(w.bytes()));
      take_fifo(p, buf.data(), buf.size(), "deliver");
      deliver(buf.data(), buf.size());
      break;
    case 1:
      buf.assign(size_t(w.bytes()), 0);
      deliver(buf.data(), buf.size());
      break;
    case 2: {
      bool reported = false;
      buf.resize(size_t(8 + w.block_bytes()));
      for (uint32_t i = 0; i < w.blocks; i++) {
        take_fifo(p, buf.data(), buf.size(), "check tags");
        const uint32_t got_high = get_le32(buf.data()), got_low = get_le32(buf.data() + 4);
        // The chain bit of the opcode (0x08, set by the packetizer on the
        // packets of an atomic group but its last) is not compared: a read
        // of such data expects the plain data opcode.
        if ((((got_high ^ pp.dp_high) & ~kChainBit) != 0 || got_low != pp.dp_low) && !reported) {
          reported = true;
          TagFailure f{sequence,
                       kTagFailureKind | ((sequence >> 16) & 0xFF) << 8 | (sequence & 0xFFFF) << 16,
                       {got_low, got_high, pp.dp_low, pp.dp_high}};
          if (pp.failures.size() < kFailureLogCap) pp.failures.push_back(f);
          if (transport_ && card_.plugged())
            transport_->emit(p, f.record, std::vector<uint32_t>(f.block, f.block + 4), true);
        }
        pp.dp_low++;  // bits 0-31 only
        deliver(buf.data() + 8, buf.size() - 8);
      }
      break;
    }
    case 3:
      buf.resize(size_t(w.bytes()));
      take_fifo(p, buf.data(), buf.size(), "drop");
      pp.dropped += buf.size();
      break;
    default:
      fail(p, PacketCheck::word_bad, "depacketizer word " + hex(word));
      break;
  }
}

// ---- the component ----

namespace {

std::unique_ptr<Component> make(Card &card) {
  auto c = std::make_unique<Packet>(card);
  Packet *k = c.get();
  for (int p = 0; p < card.pipelines(); p++) {
    RegisterOps ops{[k, p](uint32_t off) { return k->read(p, off - Card::windows(p).ctrl); },
                    [k, p](uint32_t off, uint32_t v) { k->write(p, off - Card::windows(p).ctrl, v); }};
    card.claim_ctrl(p, kPktWord, 0x10, ops, "packetizer");
    card.claim_ctrl(p, kDepktWord, 0x10, ops, "depacketizer");
  }
  return c;
}

}  // namespace

CARDSIM_REGISTER_COMPONENT(packet, make);

}  // namespace cardsim
