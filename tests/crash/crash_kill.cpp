#include "crash_kill.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "crash_driver.h"
#include "crash_sector.h"
#include "host_process.h"

namespace crash {

namespace {

bool mounted(const std::string &dir) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line))
    if (line.find(" " + dir + " ") != std::string::npos) return true;
  return false;
}

std::string find_disk(const std::string &disks) {
  for (int i = 0; i < 1000; i++) {
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(disks, ec)) return e.path().string();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "";
}

// The workload through the disk file, one tick at every submission and
// every return; the oracle learns each operation as it ends.
struct disk_writer {
  int fd = -1;
  uint32_t run = 0;
  oracle *truth = nullptr;
  std::atomic<size_t> *tick = nullptr;
  std::atomic<bool> *first_write = nullptr;
  uint64_t ops_done = 0, failures = 0;

  void go(const std::vector<workload_op> &ops) {
    void *mem = nullptr;
    if (posix_memalign(&mem, 4096, 128 * kSectorBytes) != 0) return;
    uint8_t *buf = static_cast<uint8_t *>(mem);
    for (const workload_op &op : ops) {
      if (failures) break;  // the host is gone
      const size_t start = tick->fetch_add(1);
      bool ok = false;
      switch (op.kind) {
        case workload_op::write: {
          for (uint32_t i = 0; i < op.count; i++) fill_sector(buf + size_t(i) * kSectorBytes, run, op.lba + i, op.gen);
          first_write->store(true);
          const size_t n = size_t(op.count) * kSectorBytes;
          ok = pwrite(fd, buf, n, off_t(op.lba * kSectorBytes)) == ssize_t(n);
          const size_t done = tick->fetch_add(1) + 1;
          truth->write(op.lba, op.count, op.gen, start, ok ? done : kNever);
          break;
        }
        case workload_op::trim: {
          ok = fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(op.lba * kSectorBytes),
                         off_t(uint64_t(op.count) * kSectorBytes)) == 0;
          const size_t done = tick->fetch_add(1) + 1;
          truth->trim(op.lba, op.count, start, ok ? done : kNever);
          break;
        }
        default: {
          ok = fdatasync(fd) == 0;
          const size_t done = tick->fetch_add(1) + 1;
          if (ok) truth->flush(start, done);
          break;
        }
      }
      if (ok) ops_done++;
      else failures++;
    }
    free(mem);
  }
};

}  // namespace

namespace {
bool pressure_known = false;
int pressure_low = 0, pressure_high = 0;
}  // namespace

bool kill_run(const std::string &root, uint64_t seed, const workload_shape &shape, std::chrono::microseconds kill_after,
              uint64_t cut_at, counts *c, std::string *skip) {
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    *skip = "/dev/fuse is not available";
    return false;
  }
  const std::string card = root + "/cards/0";
  const std::string what =
      "kill run " + std::to_string(seed) + (cut_at ? " (power cut at media operation " + std::to_string(cut_at) + ")" : "");
  const uint32_t run = uint32_t(seed * 2654435761u) | 1u;
  // Formatted here, so the host attaches it at start.
  bool persistent_trim = false;
  {
    driver_rig rig;
    std::string err;
    int rc = -1;
    if (!rig.start(card, &err) || (rc = rig.format()) != 0) {
      c->tried++;
      c->violation(what + ": the card cannot be prepared: " + std::to_string(rc) + " " + err + "\n" + rig.log());
      return true;
    }
    persistent_trim = rig.persistent_trim();
    // The groomer's water marks for the host, as the recorded run sets
    // them but a quarter EB of writes below the fresh log's free space (a
    // kill run writes for less than half a second): measured once on an
    // attach of this same card, which every kill run formats alike.
    if (!pressure_known) {
      pressure_known = true;
      if (rig.attach() == 0) {
        (void)rig.groom_pressure(0.25, &pressure_low, &pressure_high);
        // This run's host then attaches the checkpoint of that detach.
        (void)rig.detach();
      }
    }
  }
  std::vector<std::string> args;
  if (pressure_low > 0 && pressure_high > 0) {
    args.push_back("groomer_low_water_delta_hpcnt=" + std::to_string(pressure_low));
    args.push_back("groomer_high_water_delta_hpcnt=" + std::to_string(pressure_high));
  }
  // The host's card loses its power at the media operation asked for; the
  // driver restarted here runs without the rule.
  if (cut_at) {
    std::ofstream prof(card + "/profile", std::ios::app);
    prof << "fault.1 = power_cut any " << cut_at << " cut_harsh\n";
  }
  rux_test::host_process host;
  if (!host.start(rux_test::host_binary(), root, args) || !host.wait_ready()) {
    c->tried++;
    c->violation(what + ": the module host does not start\n" + host.log());
    return true;
  }
  if (!mounted(root + "/disks")) {
    host.stop(SIGKILL);
    *skip = "FUSE cannot mount here";
    return false;
  }
  const std::string disk = find_disk(root + "/disks");
  if (disk.empty()) {
    c->tried++;
    std::string log = host.log();
    if (log.size() > 3000) log = log.substr(log.size() - 3000);
    c->violation(what + ": the host showed no disk file\n" + log);
    host.stop(SIGKILL);
    return true;
  }
  int fd = open(disk.c_str(), O_RDWR | O_DIRECT);
  if (fd < 0 && errno == EINVAL) fd = open(disk.c_str(), O_RDWR);
  if (fd < 0) {
    c->tried++;
    c->violation(what + ": " + disk + ": " + strerror(errno));
    host.stop(SIGKILL);
    return true;
  }
  c->tried++;
  // The disk file's fsync is SYNCHRONIZE CACHE, a durable flush: a write
  // is durable once a flush that began after it returned. (Writes complete
  // once the card holds their data; this card's write buffer does not
  // survive a power cut.)
  oracle truth(shape.lbas, persistent_trim, false);
  std::atomic<size_t> tick{1};
  std::atomic<bool> first_write{false};
  disk_writer w;
  w.fd = fd, w.run = run, w.truth = &truth, w.tick = &tick, w.first_write = &first_write;
  const std::vector<workload_op> ops = make_workload(seed, shape);
  std::thread writer([&] { w.go(ops); });
  for (int i = 0; i < 10000 && !first_write.load(); i++) std::this_thread::sleep_for(std::chrono::microseconds(100));
  std::this_thread::sleep_for(kill_after);
  host.stop(SIGKILL);
  const size_t point = tick.load();
  writer.join();
  close(fd);
  // The FUSE view of the killed host stays mounted until taken down.
  const std::string umount = "fusermount -u -z '" + root + "/disks' >/dev/null 2>&1";
  (void)!std::system(umount.c_str());

  if (cut_at) {
    // The host saved its whole profile: only the rule goes.
    std::ifstream in(card + "/profile");
    std::string line, kept;
    while (std::getline(in, line))
      if (line.rfind("fault.1 =", 0) != 0) kept += line + "\n";
    in.close();
    std::ofstream(card + "/profile", std::ios::trunc) << kept;
  }
  driver_rig rig;
  std::string err;
  if (!rig.start(card, &err)) {
    c->violation(what + ": the driver does not restart: " + err);
    return true;
  }
  const uint64_t before = c->violations;
  recover_and_check(rig, truth, run, point, what + " (" + std::to_string(w.ops_done) + " operations done)", false,
                    false, c);
  if (c->violations != before) {
    std::string log = host.log();
    if (log.size() > 4000) log = log.substr(log.size() - 4000);
    c->messages.push_back(what + ": the killed host's log ends\n" + log + "\nthe restarted driver's\n" + rig.log());
  }
  return true;
}

}  // namespace crash
