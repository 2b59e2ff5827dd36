// Board-link frames: the library's encoder and receiver against each other
// and against the card model's own encoder and checksum.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "cardsim/monitor/pmp_node.h"
#include "lib/rux/handles/update/board_link_frame.h"
#include "lib/rux/handles/update/board_link_receiver.h"

namespace {

using rux::link_frame;
using rux::link_receiver;
using rux::link_route;

// Hops are seed, seed+3, seed+6 and so on, wrapping at 256. Seed 0x40 gives 0x40, 0x43, 0x46, so
// longer routes also contain the start byte. len must not exceed the eight hops a route holds.
link_route route_of(size_t len, uint8_t seed) {
  link_route r;
  r.len = uint8_t(len);
  for (size_t i = 0; i < len; i++) r.id[i] = uint8_t(seed + i * 3);
  return r;
}

// payload_of(4, 1) gives 1, 12, 0x43, 34.
std::vector<uint8_t> payload_of(size_t len, uint8_t seed) {
  std::vector<uint8_t> p(len);
  // Every fifth byte is the start byte, so stuffing is exercised throughout.
  for (size_t i = 0; i < len; i++) p[i] = i % 5 == 2 ? 0x43 : uint8_t(seed + i * 11);
  return p;
}

std::vector<uint8_t> wire_of(const link_route &dst, const link_route &src, const uint8_t header[3],
                             const std::vector<uint8_t> &payload) {
  std::vector<uint8_t> frame;
  // EXPECT is used because ASSERT needs a function that returns void. On failure the test goes on
  // with whatever is in frame.
  EXPECT_EQ(rux::encode_link_frame(dst, src, header, payload.data(), payload.size(), frame), 0);
  return rux::link_stuff(frame);
}

// Feeds bytes; answers the frames completed (each consumed at once).
std::vector<link_frame> feed(link_receiver &rx, const std::vector<uint8_t> &wire) {
  std::vector<link_frame> got;
  for (uint8_t b : wire)
    if (rx.push(b)) {
      // The frame is copied out before the reset. Without the reset the receiver would keep this
      // frame and drop the bytes that follow.
      got.push_back(rx.frame());
      rx.reset();
    }
  return got;
}

// Copies just the len hops in use, in the vector form the model's encoder takes.
std::vector<uint8_t> route_bytes(const link_route &r) { return std::vector<uint8_t>(r.id, r.id + r.len); }

TEST(LinkFrame, EveryRouteAndPayloadLengthRoundTripsUpToTheLargestFrame) {
  // The last header byte is the start byte, so stuffing is tested in the header too.
  const uint8_t header[3] = {0x01, 0x06, 0x43};
  // One receiver takes the whole run of 8 x 8 x 72 = 4608 frames, so state left over from one
  // frame would spoil the next.
  link_receiver rx;
  size_t frames = 0, largest = 0;
  for (size_t d = 1; d <= 8; d++)
    for (size_t s = 1; s <= 8; s++)
      for (size_t n = 1; n <= 72; n++) {
        SCOPED_TRACE("dst " + std::to_string(d) + " src " + std::to_string(s) + " payload " + std::to_string(n));
        link_route dst = route_of(d, uint8_t(n)), src = route_of(s, 0x40);
        std::vector<uint8_t> payload = payload_of(n, uint8_t(d * s));
        std::vector<uint8_t> frame;
        ASSERT_EQ(rux::encode_link_frame(dst, src, header, payload.data(), n, frame), 0);
        // Start bytes, version, destination length and hops, source length and hops, header,
        // payload length, payload, checksum. The longest is 2+1+1+8+1+8+3+1+72+2 = 99 bytes. This
        // is the size before stuffing, so the wire form can be longer.
        ASSERT_EQ(frame.size(), 2 + 1 + 1 + d + 1 + s + 3 + 1 + n + 2);
        largest = std::max(largest, frame.size());
        std::vector<uint8_t> wire = rux::link_stuff(frame);
        // The model's encoder is written separately: same wire bytes.
        ASSERT_EQ(wire, cardsim::PmpNode::encode(route_bytes(dst), route_bytes(src), header, payload));
        std::vector<link_frame> got = feed(rx, wire);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].dst, dst);
        EXPECT_EQ(got[0].src, src);
        EXPECT_EQ(std::vector<uint8_t>(got[0].header, got[0].header + 3), std::vector<uint8_t>(header, header + 3));
        ASSERT_EQ(got[0].length, n);
        EXPECT_EQ(std::vector<uint8_t>(got[0].payload, got[0].payload + n), payload);
        frames++;
      }
  EXPECT_EQ(largest, rux::kLinkFrameMax);
  EXPECT_EQ(rux::kLinkFrameMax, 99u);
  EXPECT_EQ(rx.counters().frames, frames);
  EXPECT_EQ(rx.counters().length_errors + rx.counters().checksum_errors + rx.counters().start_errors, 0u);
}

TEST(LinkFrame, ChecksumIsTheOnesComplementSumOfLittleEndianWords) {
  // A fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  // Covers the empty buffer and odd lengths, where the last byte has no partner to form a word.
  for (size_t len = 0; len < 120; len++) {
    std::vector<uint8_t> b(len);
    for (auto &x : b) x = uint8_t(rng());
    EXPECT_EQ(rux::link_checksum(b.data(), b.size()), cardsim::PmpNode::checksum(b)) << "length " << len;
  }
  // A sum that carries out of 16 bits: 0xFFFF + 0x0001 folds to 0x0001.
  const uint8_t carry[4] = {0xFF, 0xFF, 0x01, 0x00};
  // The sum 0x10000 folds its carry back in to give 1, and the complement is 0xFFFE. The cast is
  // needed because ~ works on int and would give -2.
  EXPECT_EQ(rux::link_checksum(carry, 4), uint16_t(~0x0001));
}

TEST(LinkFrame, SenderRefusesBadRoutesAndLongPayloads) {
  const uint8_t header[3] = {0, 3, 3};
  // Sized at 73 so that the too-long case still points at real bytes.
  std::vector<uint8_t> p(73, 0x10), frame;
  // Result 2 refuses a route, 3 refuses the payload length, and 0 means the frame was encoded.
  struct refusal {
    const char *name;
    link_route dst, src;
    size_t length;
    int result;
  } cases[] = {
      {"empty destination", route_of(0, 0), route_of(1, 0), 8, 2},
      {"nine-hop destination", route_of(8, 0), route_of(1, 0), 8, 2},
      {"nine-hop source", route_of(1, 0), route_of(8, 0), 8, 2},
      {"empty source", route_of(1, 0), route_of(0, 0), 8, 2},
      {"payload of 73", route_of(1, 0), route_of(1, 0), 73, 3},
      {"payload of 72", route_of(8, 0), route_of(8, 0), 72, 0},
      {"payload of 0 (the receiver refuses it)", route_of(1, 0), route_of(1, 0), 0, 0},
  };
  // Only the length field is raised. route_of(9, ...) would write past the end of the hop array.
  cases[1].dst.len = 9;  // one hop more than a route holds
  cases[2].src.len = 9;
  for (const refusal &c : cases)
    EXPECT_EQ(rux::encode_link_frame(c.dst, c.src, header, p.data(), c.length, frame), c.result) << c.name;
}

// A malformed frame is dropped and counted; the good frame after it (with
// nothing in between) is still received.
TEST(LinkFrame, ReceiverRefusesMalformedFramesAndFindsTheNextOne) {
  const uint8_t header[3] = {0, 6, 3};
  const link_route a = route_of(3, 1), b = route_of(2, 9);
  const std::vector<uint8_t> good = wire_of(a, b, header, payload_of(20, 5));
  std::vector<uint8_t> frame;
  // The unstuffed frame is kept as the base for the damaged variants. The temporary payload lives
  // until the end of this statement, long enough for data() to stay valid.
  rux::encode_link_frame(a, b, header, payload_of(20, 5).data(), 20, frame);

  // Builds an unstuffed frame with raw field values and a correct checksum.
  auto raw = [&](uint8_t version, uint8_t dlen, uint8_t slen, uint8_t plen) {
    // Built by hand because the encoder refuses some of these lengths. The checksum is computed
    // over the odd values, so the field under test is the only reason to reject the frame.
    std::vector<uint8_t> f = {0x43, 0x21, version, dlen};
    for (int i = 0; i < dlen; i++) f.push_back(1);
    f.push_back(slen);
    for (int i = 0; i < slen; i++) f.push_back(2);
    f.insert(f.end(), header, header + 3);
    f.push_back(plen);
    for (int i = 0; i < plen; i++) f.push_back(uint8_t(i));
    uint16_t sum = rux::link_checksum(f.data(), f.size());
    // Low byte first, in the same little-endian order the checksum uses for its words.
    f.push_back(uint8_t(sum));
    f.push_back(uint8_t(sum >> 8));
    return rux::link_stuff(f);
  };
  std::vector<uint8_t> bad_sum = rux::link_stuff(frame);
  // The last wire byte belongs to the checksum, so the fields before it stay valid and only the
  // sum fails.
  bad_sum[bad_sum.size() - 1] ^= 0x5A;
  std::vector<uint8_t> cut = rux::link_stuff(frame);
  // The frame is 36 bytes and its payload has four start bytes to double, so half of the wire form
  // ends inside the payload, after the first doubled pair and before the second.
  cut.resize(cut.size() / 2);
  cut.push_back(0x43);  // an undoubled start byte: a new frame begins
  cut.push_back(0x21);
  cut.push_back(0x07);  // ... whose version is wrong

  struct bad_case {
    const char *name;
    std::vector<uint8_t> wire;
    // A pointer to member lets each row name the counter it expects to rise, which is read below
    // through .*
    uint32_t rux::link_rx_counters::*counter;
  } cases[] = {
      {"wrong second start byte", {0x43, 0x22}, &rux::link_rx_counters::start_errors},
      {"version 2", raw(2, 1, 1, 4), &rux::link_rx_counters::version_errors},
      {"destination length 0", raw(1, 0, 1, 4), &rux::link_rx_counters::length_errors},
      {"destination length 9", raw(1, 9, 1, 4), &rux::link_rx_counters::length_errors},
      {"source length 9", raw(1, 1, 9, 4), &rux::link_rx_counters::length_errors},
      {"payload length 0", raw(1, 1, 1, 0), &rux::link_rx_counters::length_errors},
      {"payload length 73", raw(1, 1, 1, 73), &rux::link_rx_counters::length_errors},
      {"damaged checksum", bad_sum, &rux::link_rx_counters::checksum_errors},
      {"a lone start byte inside a frame", cut, &rux::link_rx_counters::version_errors},
  };
  for (const bad_case &c : cases) {
    SCOPED_TRACE(c.name);
    // A new receiver for each case starts its counters at zero, so exactly one error can be
    // expected.
    link_receiver rx;
    std::vector<uint8_t> wire = c.wire;
    wire.insert(wire.end(), good.begin(), good.end());
    std::vector<link_frame> got = feed(rx, wire);
    EXPECT_EQ(rx.counters().*c.counter, 1u);
    // The bad frame yields nothing, so the single frame received has to be the good one, which the
    // destination and length confirm.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].dst, a);
    EXPECT_EQ(got[0].length, 20);
  }
}

TEST(LinkFrame, AKeptFrameHoldsTheReceiverUntilReset) {
  const uint8_t header[3] = {0, 6, 3};
  std::vector<uint8_t> one = wire_of(route_of(1, 0), route_of(1, 0), header, payload_of(4, 1));
  std::vector<uint8_t> two = one;
  two.insert(two.end(), one.begin(), one.end());
  link_receiver rx;
  size_t completed = 0;
  // Pushes directly instead of calling feed, because feed resets after each frame and would let
  // the second one through.
  for (uint8_t b : two) completed += rx.push(b);
  EXPECT_EQ(completed, 1u);
  EXPECT_TRUE(rx.has_frame());
  // The whole second copy is dropped and counted in wire bytes, doubled start bytes included.
  EXPECT_EQ(rx.counters().dropped_while_kept, one.size());
}

}  // namespace
