// The host's board link against the card model's link nodes: discovery,
// node lookup, acknowledged writes, resets and a transmitter that fills up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cardsim/mcu/xmega_relay.h"
#include "cardsim/monitor/pmp_node.h"
#include "lib/rux/handles/update/board_link.h"
#include "model_port.h"

namespace {

using rux::board_link;
using rux::link_route;

// Short waits matter here because a request that gets no answer is repeated up to twelve times,
// and each wait would be paid again.
rux::link_options fast() {
  rux::link_options o;
  o.wait_ms = 20;
  o.reset_settle_ms = 0;
  return o;
}

// Owns a model card and a port over it. The port keeps a reference to the card, so card is
// declared first and destroyed after port; pmp and relay point into the card and are valid only
// while it lives.
struct LinkCard {
  explicit LinkCard(const std::string &pmp_address = "1 1",
                    std::vector<std::pair<std::string, std::string>> keys = {}) {
    // Appended after the caller's keys, so make_model_card sets the address last.
    keys.push_back({"pmp.address", pmp_address});
    card = make_model_card(keys);
    port = std::make_unique<model_port>(*card);
    pmp = card->find_component<cardsim::PmpNode>();
    relay = card->find_component<cardsim::XmegaRelay>();
  }
  std::unique_ptr<cardsim::Card> card;
  std::unique_ptr<model_port> port;
  cardsim::PmpNode *pmp = nullptr;
  cardsim::XmegaRelay *relay = nullptr;
};

// Copies only the len bytes in use, so whatever follows them in id cannot disturb a comparison.
std::vector<uint8_t> bytes_of(const link_route &r) { return std::vector<uint8_t>(r.id, r.id + r.len); }

TEST(LinkModel, DiscoversItsAddressAndFindsBothBoardMicrocontrollers) {
  LinkCard m;
  ASSERT_NE(m.relay, nullptr);
  auto link = board_link::open(*m.port, true, fast());
  ASSERT_TRUE(link);
  ASSERT_NE(link->node_address(), nullptr);
  // The card sits at 1 1 and the host's address is one hop longer, 1 1 2.
  EXPECT_EQ(bytes_of(*link->node_address()), (std::vector<uint8_t>{1, 1, 2}));

  struct lookup {
    // Kind 7 matches no node, so its lookup returns -1 and its empty route is never compared.
    uint8_t kind;
    int result;
    std::vector<uint8_t> route;
  } cases[] = {{rux::kLinkKindController, 0, {1, 1}}, {rux::kLinkKindAdapter, 0, {1}}, {7, -1, {}}};
  for (const lookup &c : cases) {
    SCOPED_TRACE(int(c.kind));
    link_route r;
    uint8_t info[rux::kLinkNodeInfoBytes] = {};
    ASSERT_EQ(link->find_node(r, info, c.kind), c.result);
    if (c.result != 0) continue;
    EXPECT_EQ(bytes_of(r), c.route);
    EXPECT_EQ(info[1], c.kind);
  }

  // Without discovery the host has no address, and nothing is found.
  auto bare = board_link::open(*m.port, false, fast());
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->node_address(), nullptr);
  link_route r;
  uint8_t info[rux::kLinkNodeInfoBytes];
  EXPECT_EQ(bare->find_node(r, info, rux::kLinkKindController), -1);
}

TEST(LinkModel, OpeningFailsAfterTwelveUnansweredAddressRequests) {
  // A hundred refusals outlast the twelve requests, so no attempt succeeds and the counter shows
  // where open gives up.
  LinkCard m("1 1", {{"pmp.refuse_address", "100"}});
  EXPECT_FALSE(board_link::open(*m.port, true, fast()));
  EXPECT_EQ(m.pmp->address_requests, 12u);
}

// An acknowledgement the host builds into the model's answer queue.
std::vector<uint8_t> ack(uint8_t header_flags, uint8_t sequence, uint32_t address) {
  // The first byte holds the reply flag: with 1 the host takes a matching acknowledgement, with 0
  // it ignores it.
  const uint8_t header[3] = {header_flags, rux::kLinkPortManagement, rux::kLinkPortAck};
  // The address follows the sequence number in little-endian order: 0x800000 becomes 00 00 80 00.
  std::vector<uint8_t> p = {
      rux::kLinkCmdPdiData,  1, 0, sequence, uint8_t(address), uint8_t(address >> 8), uint8_t(address >> 16),
      uint8_t(address >> 24)};
  return cardsim::PmpNode::encode({1, 1, 2}, {1, 1}, header, p);
}

TEST(LinkModel, WritesAreAcknowledgedByTheirSequenceAndRetriedTwelveTimes) {
  enum inject { kNone, kCurrent, kPrevious, kNoReplyFlag };
  struct write_case {
    const char *name;
    // How many acknowledgements the relay loses. After 3 the fourth attempt is answered; 100
    // exceeds the twelve attempts, so none of the relay's own answers arrives.
    uint32_t drop_acks;
    inject extra;
    int result;
    uint32_t attempts;
  } cases[] = {
      {"acknowledged at once", 0, kNone, 64, 1},
      {"three acknowledgements lost", 3, kNone, 64, 4},
      {"every acknowledgement lost", 100, kNone, -1, 12},
      {"a stale acknowledgement is ignored", 100, kPrevious, -1, 12},
      {"an acknowledgement without the reply flag is ignored", 100, kNoReplyFlag, -1, 12},
      {"a matching acknowledgement is taken", 100, kCurrent, 64, 1},
  };
  const uint32_t address = 0x800000;
  std::vector<uint8_t> data(64);
  for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(0xF0 - i);
  for (const write_case &c : cases) {
    SCOPED_TRACE(c.name);
    // A new card for each case starts relayed_writes at zero.
    LinkCard m;
    auto link = board_link::open(*m.port, true, fast());
    ASSERT_TRUE(link);
    m.relay->drop_acks = c.drop_acks;
    // The coming request uses the number after the link's current one, wrapping at 256. An
    // injected acknowledgement must be queued before request_write is called, since that call
    // returns only once it has an answer or has given up.
    const uint8_t next = uint8_t(link->sequence() + 1);
    if (c.extra == kCurrent) m.pmp->inject(ack(1, next, address));
    if (c.extra == kPrevious) m.pmp->inject(ack(1, uint8_t(next - 1), address));
    if (c.extra == kNoReplyFlag) m.pmp->inject(ack(0, next, address));
    EXPECT_EQ(link->request_write(link_route::of({1, 1}), rux::kLinkCmdPdiData, address, data.data(), data.size(), 0),
              c.result);
    EXPECT_EQ(m.relay->relayed_writes, c.attempts);
    // The write reached the adapter's chip whatever became of its answers.
    EXPECT_TRUE(std::equal(data.begin(), data.end(), m.relay->adapter().app().begin()));
  }
}

TEST(LinkModel, WriteSendsChunksOfAtMostSixtyFourBytes) {
  LinkCard m;
  auto link = board_link::open(*m.port, true, fast());
  ASSERT_TRUE(link);
  std::vector<uint8_t> data(200);
  // The 200 bytes go out as 64 + 64 + 64 + 8, hence four relayed writes. Because 13 is odd, all
  // 200 values differ and a misplaced chunk shows.
  for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 13);
  EXPECT_EQ(link->write(link_route::of({1, 1}), rux::kLinkCmdPdiData, 0x820000, data.data(), data.size(), 0), 200u);
  EXPECT_EQ(m.relay->relayed_writes, 4u);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), m.relay->adapter().boot().begin()));
  // A node that relays nothing never acknowledges: the first chunk fails.
  EXPECT_EQ(link->write(link_route::of({1}), rux::kLinkCmdPdiData, 0x820000, data.data(), data.size(), 0), 0u);
}

TEST(LinkModel, ResetsTheNodesOnItsPath) {
  LinkCard m;
  auto link = board_link::open(*m.port, true, fast());
  ASSERT_TRUE(link);
  EXPECT_EQ(link->node_reset(link_route::of({1}), 2), 0);
  EXPECT_EQ(m.relay->resets({1}), 1u);
  // The counters accumulate: the direct reset of {1} and the one made by reset_path add up to 2,
  // while {1, 1} is reset by reset_path alone.
  EXPECT_EQ(link->reset_path(), 0);
  EXPECT_EQ(m.relay->resets({1}), 2u);
  EXPECT_EQ(m.relay->resets({1, 1}), 1u);  // the neighbour, last
}

// Data replies of every payload length reach the host, the longest over
// two 8-hop routes (a 99-byte frame).
TEST(LinkModel, TakesDataRepliesOfEveryLengthUpToTheLargestFrame) {
  // Seven hops for the card give the host an 8-byte address, which the longest frame needs.
  LinkCard m("1 1 1 1 1 1 1");
  auto link = board_link::open(*m.port, true, fast());
  ASSERT_TRUE(link);
  ASSERT_EQ(link->node_address()->len, 8);
  const std::vector<uint8_t> host = bytes_of(*link->node_address());
  const uint8_t header[3] = {1, 3, rux::kLinkPortData};
  for (size_t n = 8; n <= rux::kLinkPayloadMax; n++) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> p(n, 0x43);
    p[0] = 0;  // the command of the last request (the address request)
    p[1] = 1;
    // The first 8 payload bytes are a fixed head and this one counts the data behind it, so n = 8
    // is a reply with no data.
    p[2] = uint8_t(n - 8);
    // A late answer to another request comes first and is passed over.
    std::vector<uint8_t> stale = p;
    stale[0] = rux::kLinkCmdNodeInfo;
    m.pmp->inject(cardsim::PmpNode::encode(host, {1, 1, 1, 1, 1, 1, 1, 9}, header, stale));
    m.pmp->inject(cardsim::PmpNode::encode(host, {1, 1, 1, 1, 1, 1, 1, 9}, header, p));
    uint8_t buf[rux::kLinkPayloadMax];
    // One call has to drop the stale frame and return the second. Were the stale one returned, its
    // first byte would differ from p, and the leftover frame would upset the next length.
    ASSERT_EQ(link->read_reply(buf, sizeof buf), int(n));
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + n), p);
  }
  EXPECT_EQ(link->rx_counters().length_errors, 0u);
}

// A port whose transmitter reads full on every third status read.
class throttled_port : public rux::reg_port {
 public:
  explicit throttled_port(rux::reg_port &inner) : inner_(inner) {}
  uint32_t read32(uint32_t reg) override {
    uint32_t v = inner_.read32(reg);
    // The register test comes first, so only status reads advance the count: reads 3, 6, 9 and so
    // on report full, and the other status bits pass unchanged.
    if (reg == rux::kLinkStatusRegister && ++reads_ % 3 == 0) {
      full_++;
      v |= rux::kLinkStatusTxFull;
    }
    return v;
  }
  void write32(uint32_t reg, uint32_t value) override { inner_.write32(reg, value); }
  uint32_t full_ = 0;

 private:
  rux::reg_port &inner_;
  uint32_t reads_ = 0;
};

TEST(LinkModel, AFullTransmitterIsServedFromTheWaitLoop) {
  LinkCard m;
  throttled_port port(*m.port);
  auto link = board_link::open(port, true, fast());
  ASSERT_TRUE(link);
  link_route r;
  uint8_t info[rux::kLinkNodeInfoBytes];
  EXPECT_EQ(link->find_node(r, info, rux::kLinkKindAdapter), 0);
  // Shows that the throttling really took effect; without it the test would pass even if the full
  // bit had never been seen.
  EXPECT_GT(port.full_, 10u);
  EXPECT_EQ(link->tx_counters().refused, 0u);
}

}  // namespace
