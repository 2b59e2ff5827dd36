// The control device over the real socket transport: a client in this
// process opens /dev/wyc0 under a private root and talks to the driver
// through the wire protocol, its copies served from its own memory.
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "control_fixture.h"
#include "platform/client/wire_client.h"
#include "platform/miscdev.h"

namespace {

class TransportTest : public ControlEnv {
 protected:
  // The card has to be added before the open, since it is what provides /dev/wyc0. A failed open
  // returns a negative code, which the assertion prints.
  void SetUp() override {
    ControlEnv::SetUp();
    card_ = add_card(0);
    fd_ = rux_dev_open("/dev/wyc0", 0);
    ASSERT_GE(fd_, 0) << fd_;
  }
  // GoogleTest runs this even when SetUp stopped at a failed assertion, hence the check on fd_.
  // The handle is closed before the base class takes the environment down.
  void TearDown() override {
    if (fd_ >= 0) rux_dev_close(fd_);
    ControlEnv::TearDown();
  }
  long call(uint32_t code, void *arg) { return rux_dev_ioctl(fd_, code, arg); }
  // Copies the count under the device's own lock, so the number is a consistent snapshot even
  // while files are being opened or closed.
  uint32_t open_files() {
    norwyn_spin_lock(&card_->dev.open_lock);
    uint32_t n = card_->dev.open_files;
    norwyn_spin_unlock(&card_->dev.open_lock);
    return n;
  }

  fake_card *card_ = nullptr;
  int fd_ = -1;
};

TEST_F(TransportTest, HandshakeAndIdentity) {
  norwyn_ioctl_api_version_t v = {0, 0};
  ASSERT_EQ(call(NORWYN_IOCTL_GET_API_VERSION, &v), 0);
  EXPECT_EQ(v.major, 63u);
  EXPECT_EQ(v.minor, 5u);

  norwyn_ioctl_driver_info_t di;
  // The non-zero fill means that every field checked below, including the terminator that the
  // string comparison relies on, has to come from the driver.
  memset(&di, 0xAA, sizeof di);
  ASSERT_EQ(call(NORWYN_IOCTL_GET_DRIVER_INFO, &di), 0);
  EXPECT_EQ(di.release_major, 3u);
  EXPECT_EQ(di.release_minor, 2u);
  EXPECT_EQ(di.release_micro, 11u);
  EXPECT_EQ(di.release_build, 1581u);
  EXPECT_STREQ(di.version_text, NORWYN_VERSION_TEXT);

  norwyn_ioctl_device_type_t t;
  memset(&t, 0, sizeof t);
  ASSERT_EQ(call(NORWYN_IOCTL_GET_DEVICE_TYPE, &t), 0);
  EXPECT_STREQ(t.device_name, "wyc0");
}

TEST_F(TransportTest, ConfigurationEnumerateGetAndSet) {
  // Two steps: first ask for the count and the buffer size, then allocate that much and fetch the
  // names.
  norwyn_ioctl_config_size_t sz;
  ASSERT_EQ(call(NORWYN_IOCTL_CONFIG_ENUM_SIZE, &sz), 0);
  ASSERT_EQ(sz.count, 54u);
  // The names land behind the 8-byte header the code declares.
  std::vector<char> names(8 + sz.buffer_size + 1, '\0');
  // The first four bytes of the header tell the driver how much room follows it.
  memcpy(names.data(), &sz.buffer_size, 4);
  ASSERT_EQ(call(NORWYN_IOCTL_CONFIG_ENUMERATE, names.data()), 0);
  std::vector<std::string> list;
  // Names are packed one after another and an empty one ends the walk. The extra zero byte
  // allocated above guarantees that end even if the names fill the whole buffer. Each step is the
  // length of the name just added plus its terminator.
  for (size_t at = 8; names[at] != '\0'; at += list.back().size() + 1) list.emplace_back(&names[at]);
  EXPECT_EQ(list.size(), 54u);

  auto set = std::make_unique<norwyn_ioctl_config_set_t>();
  memset(set.get(), 0, sizeof *set);
  strcpy(set->name, "KQOR_SCSI_QUEUE_DEPTH");
  // One above the largest accepted value: 1025 is refused and 1024, tried next, is taken.
  set->value.int_value = 1025;
  EXPECT_EQ(call(NORWYN_IOCTL_CONFIG_SET, set.get()), -EACCES);
  set->value.int_value = 1024;
  ASSERT_EQ(call(NORWYN_IOCTL_CONFIG_SET, set.get()), 0);
  strcpy(set->name, "PORT_SUPPORTS_PER_CPU");
  set->value.int_value = 1;
  EXPECT_EQ(call(NORWYN_IOCTL_CONFIG_SET, set.get()), -EACCES);

  auto get = std::make_unique<norwyn_ioctl_config_param_t>();
  memset(get.get(), 0, sizeof *get);
  strcpy(get->name, "KQOR_SCSI_QUEUE_DEPTH");
  ASSERT_EQ(call(NORWYN_IOCTL_CONFIG_GET, get.get()), 0);
  EXPECT_EQ(get->value.int_value, 1024);
  // The set reached the driver's own variable, not just the table that answers the get.
  EXPECT_EQ(scsi_queue_depth, 1024);
  strcpy(get->name, "PORT_SUPPORTS_PER_CPU");
  ASSERT_EQ(call(NORWYN_IOCTL_CONFIG_GET, get.get()), 0);
  // The parameter whose set was refused above is the one reported as internal.
  EXPECT_EQ(get->internal, 1u);
}

TEST_F(TransportTest, InformationNodesListReadAndWrite) {
  static uint32_t knob = 5;
  ASSERT_EQ(kqor_info_create_var(kqor_info_get_root(), "knob", KQOR_INFO_U32, 0644, &knob, 0), 0);
  // The call passes a single pointer, so the data buffer must lie directly behind the record for
  // the driver to find it.
  struct {
    norwyn_ioctl_info_request_t rec;
    char data[8192];
  } r;

  memset(&r.rec, 0, sizeof r.rec);
  // An empty path with size 0 asks only for the length of the listing.
  ASSERT_EQ(call(NORWYN_IOCTL_INFO_NODE, &r), 0);
  const uint32_t total = r.rec.size;
  ASSERT_GT(total, 0u);
  // The next call asks for total bytes, so this check must come first to keep the copy inside
  // data.
  ASSERT_LE(total, sizeof r.data);
  ASSERT_EQ(call(NORWYN_IOCTL_INFO_NODE, &r), 0);  // the size is now the total
  std::set<std::string> paths;
  for (uint32_t at = 0; at < total; at += uint32_t(strlen(r.data + at) + 1)) paths.insert(r.data + at);
  // Only the presence of these names is checked, because the registered card adds many nodes of
  // its own.
  EXPECT_TRUE(paths.count(".norwyn.version"));
  EXPECT_TRUE(paths.count(".norwyn.wyc0.bus_id"));
  EXPECT_TRUE(paths.count(".norwyn.wyc0.channels.0.geom.num-erase-blocks"));
  EXPECT_TRUE(paths.count(".norwyn.knob"));

  memset(&r.rec, 0, sizeof r.rec);
  strcpy(r.rec.path, "norwyn.version");
  r.rec.size = 64;
  r.rec.type = KQOR_INFO_SHOW;
  r.rec.flags = NORWYN_INFO_FLAG_READ;
  ASSERT_EQ(call(NORWYN_IOCTL_INFO_NODE, &r), 0);
  EXPECT_EQ(r.rec.size, 35u);
  EXPECT_STREQ(r.data, NORWYN_VERSION_TEXT);

  // The record is reused without clearing, so each field the previous answer may have changed is
  // set again.
  strcpy(r.rec.path, "norwyn.knob");
  r.rec.size = 4;
  r.rec.type = KQOR_INFO_U32;
  r.rec.flags = NORWYN_INFO_FLAG_WRITE | NORWYN_INFO_FLAG_READ;
  r.rec.value = 77;
  ASSERT_EQ(call(NORWYN_IOCTL_INFO_NODE, &r), 0);
  EXPECT_EQ(knob, 77u);

  strcpy(r.rec.path, "norwyn.version");
  r.rec.flags = NORWYN_INFO_FLAG_WRITE;
  r.rec.type = KQOR_INFO_SHOW;
  EXPECT_EQ(call(NORWYN_IOCTL_INFO_NODE, &r), -EACCES);
}

TEST_F(TransportTest, BadAddressesAnswerFaultAndTheConnectionLives) {
  // The codes cover both directions: CONFIG_GET and INFO_NODE must first read a record from the
  // caller, while the version and driver info requests have an answer to deliver.
  struct {
    uint32_t code;
    void *arg;
  } const cases[] = {
      {NORWYN_IOCTL_GET_API_VERSION, bad_user_address()},
      {NORWYN_IOCTL_CONFIG_GET, bad_user_address()},
      {NORWYN_IOCTL_INFO_NODE, bad_user_address()},
      {NORWYN_IOCTL_GET_DRIVER_INFO, reinterpret_cast<void *>(uintptr_t(16))},
  };
  for (const auto &c : cases) EXPECT_EQ(call(c.code, c.arg), -EFAULT) << std::hex << c.code;

  // A good record whose data buffer runs into inaccessible memory.
  guarded_bytes g(sizeof(norwyn_ioctl_info_request_t) + 16);
  auto *rec = reinterpret_cast<norwyn_ioctl_info_request_t *>(g.data());
  memset(rec, 0, sizeof *rec);
  strcpy(rec->path, "norwyn.version");
  rec->size = 64;
  rec->type = KQOR_INFO_SHOW;
  rec->flags = NORWYN_INFO_FLAG_READ;
  EXPECT_EQ(call(NORWYN_IOCTL_INFO_NODE, rec), -EFAULT);

  // The same handle still answers after five faults, so a failed copy does not end the connection.
  norwyn_ioctl_api_version_t v = {0, 0};
  EXPECT_EQ(call(NORWYN_IOCTL_GET_API_VERSION, &v), 0);
  EXPECT_EQ(v.major, 63u);
}

// The device lock and the register codes judge the caller by the pid the
// transport saw: this process.
TEST_F(TransportTest, LockModeFollowsTheCallersPid) {
  // The 12345 is ignored: the driver stores the pid it saw and returns it in owner.
  norwyn_ioctl_lock_t lk = {NORWYN_LOCK_TAKE, 12345};
  ASSERT_EQ(call(NORWYN_IOCTL_LOCK, &lk), 0);
  EXPECT_EQ(lk.owner, uint32_t(getpid()));

  uint8_t buf[128] = {};
  // While the lock is held, an ordinary request such as this one is refused, even for the process
  // that holds it.
  EXPECT_EQ(call(NORWYN_IOCTL_GET_SENSORS, buf), -EINVAL);
  norwyn_ioctl_reg_t reg;
  memset(&reg, 0, sizeof reg);
  reg.owner = uint32_t(getpid());
  EXPECT_EQ(call(NORWYN_IOCTL_CSR_READ, &reg), -ENODEV);  // past the filter: the double maps no registers
  // The owner named in the record must match the lock's holder. One pid off is refused with
  // -EINVAL, before the missing registers could give -ENODEV.
  reg.owner = uint32_t(getpid()) + 1;
  EXPECT_EQ(call(NORWYN_IOCTL_CSR_READ, &reg), -EINVAL);

  lk.operation = NORWYN_LOCK_RELEASE;
  ASSERT_EQ(call(NORWYN_IOCTL_LOCK, &lk), 0);
  EXPECT_EQ(lk.owner, NORWYN_LOCK_NO_OWNER);
}

TEST_F(TransportTest, PollReportsAlertBits) {
  // With no alert raised the poll runs out its time and returns an empty mask.
  EXPECT_EQ(rux_dev_poll(fd_, 0, 20), 0);
  // The delay lets the main thread enter its poll first, so the flag has to wake a waiting caller.
  std::thread raise([&] {
    usleep(50 * 1000);
    norwyn_nand_set_event_flag(&card_->dev, 0x4);
  });
  int mask = rux_dev_poll(fd_, 0, 5000);
  raise.join();
  EXPECT_EQ(mask, int(KQOR_POLLIN | KQOR_POLLPRI));
  // Clearing the flag makes the next poll empty again: the mask follows the current alert bits.
  norwyn_nand_set_event_flag(&card_->dev, 0);
  EXPECT_EQ(rux_dev_poll(fd_, 0, 20), 0);
}

// Unregistration ends the open files before it returns; the device is then
// gone for new opens and for the old handle alike.
TEST_F(TransportTest, UnregisterEndsOpenFilesAndLaterOpensFail) {
  // Together with the handle opened by the fixture this makes two open files, both of which
  // unregistration must end.
  int second = rux_dev_open("/dev/wyc0", 0);
  ASSERT_GE(second, 0);
  EXPECT_EQ(open_files(), 2u);
  ASSERT_EQ(norwyn_unregister_device(&card_->dev), 0);
  EXPECT_EQ(open_files(), 0u);
  norwyn_ioctl_api_version_t v;
  EXPECT_LT(call(NORWYN_IOCTL_GET_API_VERSION, &v), 0);
  EXPECT_LT(rux_dev_open("/dev/wyc0", 0), 0);
  // The client's handle still has to be closed although its device is gone; TearDown does the same
  // for fd_.
  rux_dev_close(second);

  // An open of a minor no registered device owns.
  platform_inode inode = {(10u << 20) | card_->dev.miscdev.minor};
  platform_file file{};
  reset_log();
  // Calls the open handler directly, so that its own lookup and log message can be checked without
  // the transport.
  EXPECT_EQ(norwyn_control_open(reinterpret_cast<kqor_inode *>(&inode),
                                reinterpret_cast<kqor_file *>(&file)),
            -ENODEV);
  EXPECT_EQ(log_count("Can't map misc device minor"), 1u);
}

// Four threads share fd_ and send 50 requests each. Threads 0 and 2 ask for the version, 1 and 3
// read a node, so a reply handed to the wrong caller would show up as a wrong value.
TEST_F(TransportTest, ConcurrentRequestsOnOneHandle) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop goes on changing t while the threads
    // run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if (t % 2 == 0) {
          norwyn_ioctl_api_version_t v = {0, 0};
          if (call(NORWYN_IOCTL_GET_API_VERSION, &v) != 0 || v.major != 63) ++failures;
        } else {
          struct {
            norwyn_ioctl_info_request_t rec;
            char data[64];
          } r;
          memset(&r, 0, sizeof r);
          strcpy(r.rec.path, "norwyn.wyc0.channels.0.geom.banks");
          r.rec.size = 4;
          r.rec.type = KQOR_INFO_U32;
          r.rec.flags = NORWYN_INFO_FLAG_READ;
          if (call(NORWYN_IOCTL_INFO_NODE, &r) != 0 || r.rec.value != 4) ++failures;
        }
      }
    });
  }
  // All threads must end before the count is read and before the locals they refer to go away.
  for (auto &th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
