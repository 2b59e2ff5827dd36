// The board microcontroller's PDI relay; see xmega_relay.h.
#include "cardsim/mcu/xmega_relay.h"

#include <stdio.h>

#include <string>

#include "cardsim/core/profile.h"
#include "cardsim/mcu/pdi_channel.h"

namespace cardsim {

namespace {
constexpr uint8_t kCmdReset = 5, kCmdPdiData = 18, kCmdPdiControl = 19;
constexpr uint8_t kOpWriteFuse = 0, kOpErase = 1, kOpEnter = 2, kOpEnd = 3, kOpNvm = 4;
constexpr uint8_t kNvmEraseUserSig = 0x18;
constexpr size_t kHeader = 8;
}  // namespace

XmegaRelay::XmegaRelay(PmpNode &node, const std::string &path) : pmp_(node), path_(path) {
  chip_.load(path_);
  pmp_.set_request_hook([this](const PmpNode::Route &n, const std::vector<uint8_t> &p, std::vector<uint8_t> &r) {
    return handle(n, p, r);
  });
}

uint32_t XmegaRelay::resets(const PmpNode::Route &node) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = resets_.find(std::string(node.begin(), node.end()));
  return it == resets_.end() ? 0 : it->second;
}

void XmegaRelay::begin() {
  if (!programming_) programming_runs++;
  programming_ = true;
}

bool XmegaRelay::relay(uint8_t command, uint32_t address, const uint8_t *data, size_t n) {
  if (command == kCmdPdiData) {
    begin();
    relayed_writes++;
    return chip_.program(address, data, n);
  }
  if (n < 2) return false;
  relayed_operations++;
  const uint8_t op = data[0], value = data[1];
  switch (op) {
    case kOpWriteFuse:
      begin();
      return chip_.write_fuse(address, value);
    case kOpEnter:
      begin();
      return true;
    case kOpErase:
      begin();
      chip_.chip_erase();
      return true;
    case kOpEnd:
      programming_ = false;
      chip_.save(path_);
      return true;
    case kOpNvm:
      if (value != kNvmEraseUserSig || address != Xmega::kUserSig) return false;
      begin();
      chip_.erase_user_sig();
      return true;
    default:
      return false;
  }
}

void XmegaRelay::stop() {
  std::lock_guard<std::mutex> g(mu_);
  chip_.save(path_);
}

bool XmegaRelay::handle(const PmpNode::Route &node, const std::vector<uint8_t> &p, std::vector<uint8_t> &reply) {
  if (p.size() < kHeader) return false;
  const uint8_t command = p[0], flags = p[1], n = p[2];
  const uint32_t address = uint32_t(p[4]) | uint32_t(p[5]) << 8 | uint32_t(p[6]) << 16 | uint32_t(p[7]) << 24;
  std::lock_guard<std::mutex> g(mu_);
  if (command == kCmdReset && !(flags & 1)) {
    resets_[std::string(node.begin(), node.end())]++;
    if (node == pmp_.own_route()) {
      programming_ = false;
      chip_.save(path_);
    }
    reply.assign(p.begin(), p.begin() + kHeader);
    reply[1] |= 1;
    reply[2] = 0;
    reply[3] = 1;
    return true;
  }
  if (command != kCmdPdiData && command != kCmdPdiControl) return false;
  if (!(flags & 1) || node != pmp_.own_route() || p.size() < kHeader + n) return true;
  if (!relay(command, address, p.data() + kHeader, n)) return true;
  if (drop_acks > 0) {
    drop_acks--;
    return true;
  }
  reply.assign(p.begin(), p.begin() + kHeader);
  reply[1] |= 1;
  reply[2] = 0;
  return true;
}

namespace {

// Node information bytes of the microcontroller versions: the
// application's at 15-18 and the boot loader's at 19-22, each revision
// first and major last.
constexpr size_t kAppVersionAt = 15, kBootVersionAt = 19;

void set_node_version(PmpNode &pmp, const PmpNode::Route &node, size_t at, const uint8_t v[4]) {
  std::vector<uint8_t> &info = pmp.space(node, 1);
  if (info.size() < 31) info.resize(31, 0);
  info[at + 3] = v[0];
  info[at + 2] = v[1];
  info[at + 1] = v[2];
  info[at] = v[3];
}

// A profile version "major.minor.micro.revision" (each 0-255); false when
// the key is not set or not of that form.
bool profile_version(const Profile &p, const std::string &key, uint8_t v[4]) {
  const std::string text = p.get_string(key, "");
  unsigned n[4];
  char tail = 0;
  if (sscanf(text.c_str(), "%u.%u.%u.%u%c", &n[0], &n[1], &n[2], &n[3], &tail) != 4) return false;
  for (int i = 0; i < 4; i++) {
    if (n[i] > 255) return false;
    v[i] = uint8_t(n[i]);
  }
  return true;
}

// The versions one microcontroller reports in its node's information: the
// stamps in its flash, else the factory versions of the profile, else
// nothing (zeros).
void report_versions(PmpNode &pmp, const PmpNode::Route &node, const Xmega &chip, const Profile &p,
                     const std::string &prefix) {
  uint8_t v[4];
  if (chip.version_stamp(v) || profile_version(p, prefix + "_app_version", v))
    set_node_version(pmp, node, kAppVersionAt, v);
  if (chip.boot_version_stamp(v) || profile_version(p, prefix + "_boot_version", v))
    set_node_version(pmp, node, kBootVersionAt, v);
}

// Registered after `pmp` (factories run in name order), whose node it
// extends.
std::unique_ptr<Component> make(Card &card) {
  PmpNode *pmp = card.find_component<PmpNode>();
  if (pmp == nullptr) return nullptr;
  auto relay = std::make_unique<XmegaRelay>(*pmp, card.dir().empty() ? std::string() : card.dir() + "/xmega_adapter.img");
  // The microcontrollers run what their flash holds: the versions stamped
  // in their application and boot section show in the node information of
  // the controller board's node, next to the card, and of the adapter's
  // node above it.
  const PmpNode::Route own = pmp->own_route();
  PdiChannel *channel = card.find_component<PdiChannel>();
  if (channel) report_versions(*pmp, own, channel->chip(), card.profile(), "mcu.ctrl");
  if (own.size() > 1)
    report_versions(*pmp, PmpNode::Route(own.begin(), own.end() - 1), relay->adapter(), card.profile(), "mcu.adapter");
  return relay;
}

}  // namespace

CARDSIM_REGISTER_COMPONENT(xmega_relay, make);

}  // namespace cardsim
