// Hand-built EB images for the log tests: an EB writer that lays down the
// lead chunk, an opener and entries (recording what a reader must report),
// and an image of EBs served page by page, synchronously or from a thread
// of its own, with pages that read as uncorrectable.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <thread>
#include <vector>

#include "log_test_support.h"

namespace logtest {

struct Entry {
  uint32_t op; // as reported: 0x9X as 0x90, 0xAX as 0xA0
  uint16_t eb;
  uint32_t offset;
  bool operator==(const Entry &o) const { return op == o.op && eb == o.eb && offset == o.offset; }
};
inline std::ostream &operator<<(std::ostream &os, const Entry &e) {
  return os << std::hex << "0x" << e.op << std::dec << "@" << e.eb << "+" << e.offset;
}

// Lengths written from the opcode table.
inline uint32_t length_of(uint8_t op) {
  if ((op & 0xF0) == 0x90 || (op & 0xF0) == 0xA0 || op == 0x88 || op == 0x8E) return kUnit;
  switch (op) {
  case 0x85: return kFooterArea;
  case 0x87:
  case 0x89: return 40;
  case 0x8A: return 8 + 4096;
  case 0x8B: return 48;
  }
  return 8;
}

// Lays down one EB: lead chunk of 0xFA, the opener at the chunk offset,
// entries from the end of the opener area, the rest 0xFF.
struct EbWriter {
  uint16_t eb;
  std::vector<uint8_t> bytes = std::vector<uint8_t>(kEbBytes, 0xFF);
  uint32_t at = kOpenerArea;
  std::vector<Entry> log; // what a reader must report

  explicit EbWriter(uint16_t e, uint32_t opener_at = kChunk) : eb(e) {
    memset(bytes.data(), 0xFA, kChunk);
    OpenerFields f;
    f.ebo_eb = e;
    auto o = encode_opener(f);
    memcpy(&bytes[opener_at], o.data(), o.size());
  }
  uint32_t entry(uint8_t op, uint64_t addr = 0, uint8_t fill = 0x5A) {
    const uint32_t len = length_of(op), where = at;
    bytes[at] = op;
    bytes[at + 1] = (uint8_t)(addr >> 48);
    put_le(&bytes[at + 2], addr >> 32, 2);
    put_le(&bytes[at + 4], addr, 4);
    for (uint32_t i = 8; i < len; i++) bytes[at + i] = (uint8_t)(fill + i);
    log.push_back({(op & 0xF0) == 0x90 || (op & 0xF0) == 0xA0 ? (uint32_t)(op & 0xF0) : op, eb, at});
    at += len;
    return where;
  }
  // Padding with `op` to the end of the current unit.
  void pad(uint8_t op) {
    const uint32_t end = at + (kUnit - (at - kOpenerArea) % kUnit);
    memset(&bytes[at], op, end - at);
    at = end;
  }
};

struct Image {
  std::map<uint16_t, std::vector<uint8_t>> ebs;
  std::set<std::pair<uint16_t, uint32_t>> bad;
  uint32_t reads = 0;
  uint32_t runs = 0;  // runs read through a read_pages source
  int copy(uint16_t eb, uint32_t page, void *buffer) const {
    if (bad.count({eb, page})) return -1024;
    auto it = ebs.find(eb);
    if (it == ebs.end())
      memset(buffer, 0xFF, kPageBytes);
    else
      memcpy(buffer, &it->second[(size_t)page * kPageBytes], kPageBytes);
    return 0;
  }
  // Completes before returning, as a synchronous pipeline would.
  static int start_read(void *ctx, uint16_t eb, uint32_t page, void *buffer, void (*done)(void *, int),
                        void *cookie) {
    auto *im = (Image *)ctx;
    im->reads++;
    done(cookie, im->copy(eb, page, buffer));
    return 0;
  }
  static uint32_t pages(void *, uint16_t) { return kPages; }
};

// Completes every read later, from a thread of its own, as the request
// pipeline's completion context does.
struct AsyncImage {
  Image *image;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  bool stop = false;
  std::thread worker{[this] { run(); }};
  explicit AsyncImage(Image *im) : image(im) {}
  ~AsyncImage() {
    {
      std::lock_guard<std::mutex> g(mu);
      stop = true;
    }
    cv.notify_all();
    worker.join();
  }
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> g(mu);
        cv.wait(g, [&] { return stop || !queue.empty(); });
        if (queue.empty()) return;
        job = std::move(queue.front());
        queue.pop_front();
      }
      std::this_thread::yield();
      job();
    }
  }
  static int start_read(void *ctx, uint16_t eb, uint32_t page, void *buffer, void (*done)(void *, int),
                        void *cookie) {
    auto *a = (AsyncImage *)ctx;
    std::lock_guard<std::mutex> g(a->mu);
    a->queue.push_back([a, eb, page, buffer, done, cookie] { done(cookie, a->image->copy(eb, page, buffer)); });
    a->cv.notify_one();
    return 0;
  }
};

} // namespace logtest
