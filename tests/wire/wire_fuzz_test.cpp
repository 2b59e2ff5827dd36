// Malformed, truncated and oversized messages close the one connection
// that sent them; the server and every other connection go on.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <random>
#include <thread>

#include "platform/client/wire_client.h"
#include "platform/client/wire_proto.h"
#include "wire_fixture.h"
#include "wire_raw.h"

namespace {

// One hostile conversation of kind k; answers the bytes to send.
std::vector<uint8_t> hostile(int kind, std::mt19937 &rng, uint64_t far_addr) {
  std::vector<uint8_t> m;
  auto rnd = [&](size_t n) {
    for (size_t i = 0; i < n; ++i) m.push_back(static_cast<uint8_t>(rng()));
  };
  struct { uint64_t addr; uint32_t len, pad; } far{far_addr, 64, 0};
  switch (kind) {
    case 0:  // noise instead of the open
      rnd(1 + rng() % 200);
      break;
    case 1:  // noise after the open
      put_open(m);
      rnd(1 + rng() % 200);
      break;
    case 2: {  // bad magic, version or type
      put_open(m);
      rux_wire_hdr h{RUX_WIRE_MAGIC, RUX_WIRE_VERSION, RUX_WIRE_POLL, 8, 1};
      int which = rng() % 4;
      if (which == 0) h.magic ^= 1u << (rng() % 32);
      if (which == 1) h.version = static_cast<uint16_t>(2 + rng() % 100);
      if (which == 2) h.type = static_cast<uint16_t>(11 + rng() % 1000);
      if (which == 3) h.type = RUX_WIRE_IOCTL_REPLY;  // a host-only message
      put(m, &h, sizeof h);
      rnd(8);
      break;
    }
    case 3: {  // oversized
      put_open(m);
      rux_wire_hdr h{RUX_WIRE_MAGIC, RUX_WIRE_VERSION, RUX_WIRE_IOCTL,
                     RUX_WIRE_MAX_PAYLOAD + 1 + static_cast<uint32_t>(rng() % 100000), 1};
      put(m, &h, sizeof h);
      rnd(64);
      break;
    }
    case 4: {  // record length that does not match the code
      put_open(m);
      rux_wire_ioctl io{kCmdBump, 1 + static_cast<uint32_t>(rng() % 15), 0x1000};
      uint8_t rec[16] = {};
      put_msg(m, RUX_WIRE_IOCTL, 1, &io, sizeof io);
      put(m, rec, io.record_len);
      // patch the header length to cover what was sent
      reinterpret_cast<rux_wire_hdr *>(m.data() + sizeof(rux_wire_hdr))->length = sizeof io + io.record_len;
      break;
    }
    case 5: {  // truncated request, then the end of the stream
      put_open(m);
      rux_wire_ioctl io{kCmdBump, 16, 0x1000};
      uint8_t rec[16] = {};
      std::vector<uint8_t> full;
      put_msg(full, RUX_WIRE_IOCTL, 1, &io, sizeof io);
      put(full, rec, sizeof rec);
      full.resize(1 + rng() % (full.size() - 1));
      put(m, full.data(), full.size());
      break;
    }
    case 6: {  // a request before the open
      rux_wire_poll p{0, 0};
      put_msg(m, RUX_WIRE_POLL, 1, &p, sizeof p);
      break;
    }
    case 7: {  // a request, then a copy reply that does not fit the copy asked for
      put_open(m);
      rux_wire_ioctl io{kCmdFar, 16, 0x1000};
      put_msg(m, RUX_WIRE_IOCTL, 5, nullptr, 0, sizeof io + 16);
      put(m, &io, sizeof io);
      put(m, &far, sizeof far);
      rux_wire_copy_reply r{0, static_cast<uint32_t>(rng() % 64)};  // fewer bytes than asked
      std::vector<uint8_t> data(r.len);
      std::vector<uint8_t> payload;
      put(payload, &r, sizeof r);
      put(payload, data.data(), data.size());
      put_msg(m, RUX_WIRE_COPY_IN_REPLY, (rng() % 2) ? 5 : 6, payload.data(), payload.size());
      break;
    }
    case 8: {  // a tag reused while its request is in flight
      put_open(m);
      rux_wire_ioctl io{kCmdFar, 16, 0x1000};
      for (int i = 0; i < 2; ++i) {
        put_msg(m, RUX_WIRE_IOCTL, 9, nullptr, 0, sizeof io + 16);
        put(m, &io, sizeof io);
        put(m, &far, sizeof far);
      }
      break;
    }
    case 9: {  // a copy reply nobody asked for
      put_open(m);
      rux_wire_copy_reply r{0, 0};
      put_msg(m, RUX_WIRE_COPY_OUT_REPLY, 3, &r, sizeof r);
      break;
    }
    case 10: {  // a second open
      put_open(m);
      put_open(m);
      break;
    }
  }
  return m;
}

TEST(WireFuzz, HostileClientsLoseOnlyTheirOwnConnection) {
  TempRoot root;
  TestDevice dev("wycf0", 150);
  ASSERT_EQ(platform_misc_register(&dev.misc), 0);
  std::string path = platform_misc_path(&dev.misc);
  int good = rux_dev_open("/dev/wycf0", O_RDWR);
  ASSERT_GE(good, 0);
  std::vector<uint8_t> far_buf(64, 1);
  uint64_t far_addr = reinterpret_cast<uintptr_t>(far_buf.data());

  std::atomic<int> kept_open{0}, refused{0};
  auto worker = [&](unsigned seed, int rounds) {
    std::mt19937 rng(seed);
    for (int i = 0; i < rounds; ++i) {
      int fd = raw_connect(path);
      if (fd < 0) {
        refused++;
        continue;
      }
      std::vector<uint8_t> m = hostile(static_cast<int>(rng() % 11), rng, far_addr);
      size_t off = 0;
      while (off < m.size()) {
        ssize_t w = send(fd, m.data() + off, m.size() - off, MSG_NOSIGNAL);
        if (w <= 0) break;
        off += static_cast<size_t>(w);
      }
      shutdown(fd, SHUT_WR);
      if (!server_closes(fd)) kept_open++;
      close(fd);
    }
  };
  std::vector<std::thread> ts;
  for (unsigned s = 0; s < 4; ++s) ts.emplace_back(worker, 1234 + s, 150);
  // The well-behaved client keeps working while the others misbehave.
  int good_calls = 0;
  for (int i = 0; i < 200; ++i) {
    uint8_t rec[16] = {};
    if (rux_dev_ioctl(good, kCmdBump, rec) == 7 && rec[0] == 1) good_calls++;
  }
  for (auto &t : ts) t.join();
  EXPECT_EQ(good_calls, 200);
  EXPECT_EQ(kept_open.load(), 0);
  EXPECT_EQ(refused.load(), 0);
  uint8_t rec[16] = {};
  EXPECT_EQ(rux_dev_ioctl(good, kCmdBump, rec), 7);
  int fresh = rux_dev_open("/dev/wycf0", O_RDWR);
  ASSERT_GE(fresh, 0);
  EXPECT_EQ(rux_dev_ioctl(fresh, kCmdBump, rec), 7);
  rux_dev_close(fresh);
  rux_dev_close(good);
  EXPECT_EQ(platform_misc_deregister(&dev.misc), 0);
  // Every file that was opened was released exactly once.
  EXPECT_EQ(dev.opens.load(), dev.releases.load());
}

}  // namespace
