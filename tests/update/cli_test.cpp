// qor-update as a program: usage and start-up without a driver; listing,
// clear-lock and device selection against the module host.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "archive_fixtures.h"
#include "host_fixture.h"
#include "lib/rux/handles/update/ioctl_lock.h"
#include "temp_root.h"

namespace {

// Runs the built qor-update program through the shell and checks its exit status and both output
// streams. run() sends the streams to files in the test's temporary folder and returns their
// contents as strings, so the next run may overwrite the files. One fixture offers nothing but
// such a folder, the other is the module host that the device cases need. In the lock test a
// forked child holds the device lock through the library while the parent runs the program against
// it.
struct result {
  int code;
  std::string out, err;
};

// The arguments reach the shell unquoted, so it splits them at spaces and a path must not contain
// one. Standard input is /dev/null, so a read from it ends at once instead of hanging the test. A
// program that was killed by a signal gives -1, which no expected status equals.
result run(const std::string &dir, const std::string &args) {
  std::string out = dir + "/cli.out", err = dir + "/cli.err";
  std::string cmd = std::string(QOR_UPDATE_BINARY) + " " + args + " >" + out + " 2>" + err + " </dev/null";
  int status = system(cmd.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, rux_test::read_file(out), rux_test::read_file(err)};
}

// Keeps the newline. If there is none, npos + 1 wraps to 0 and the result is empty, so an
// unfinished line never compares equal to a full one.
std::string first_line(const std::string &s) { return s.substr(0, s.find('\n') + 1); }

class update_without_driver : public ::testing::Test {
 protected:
  rux_test::temp_root root_{"update-cli-without-driver"};
};

TEST_F(update_without_driver, UsageComesFirstAndEverythingElseNeedsTheDriver) {
  result none = run(root_.dir(), "");
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(first_line(none.err), "Norwyn qor-update utility (3.2.11.1581 thornwall@c4965ee1f0b2)\n");
  EXPECT_EQ(none.out, "");
  // Even help and version are refused without the driver, and the message goes to standard output,
  // not to standard error.
  for (const char *args : {"-h", "-v", "-l fw.ozk", "-q fw.ozk"}) {
    SCOPED_TRACE(args);
    result r = run(root_.dir(), args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "The driver must be loaded and the device must be detached in order to update its firmware\n");
  }
}

using update_host = host_fixture;

TEST_F(update_host, CommandLineModesAndTheirExitStatuses) {
  ASSERT_FALSE(archive_dir().empty());
  const std::string dir = root().dir();
  const std::string fw = archive("fw.ozk");
  // Expected statuses follow a pattern: 2 for a mistake on the command line, 1 for an archive or
  // device that cannot be used, and 3 when -q cannot find its device.
  struct {
    std::string args;
    int code;
    std::string out;  // whole standard output, or the first line with a trailing '*'
    std::string err;  // a piece of standard error ("" for none)
  } cases[] = {
      {"-v", 0, "3.2.11.1581 thornwall@c4965ee1f0b2\n", ""},
      {"-d /dev/wyc0 -h", 0, "Norwyn qor-update utility (3.2.11.1581 thornwall@c4965ee1f0b2)\n*", ""},
      {"-l " + fw, 0,
       "Available firmware:\n"
       "  Part Number Or Firmware ID  Type        Version         File\n"
       "  qr1234-..                   CONTROLLER  7.1.15          fpga_7.1.15.1234.bin\n"
       "  qr1234-..                   SMP         66052           smp_app.bin\n"
       "  qr1234-..                   UEFI        1.0.0.5         uefi.rom\n"
       "  qr56..                      CONTROLLER  8.0.1.77        fpga_b.xsvf\n"
       "  qr56..                      SMP         12              smp_app.bin\n"
       "  qr9                         CONTROLLER                  fpga_b.xsvf\n"
       "  qr9                         SMP                         smp_app.bin\n"
       "  qr9                         SMPBASE     2.1.0           smp_base.bin\n"
       "  qr9                         DP                          dp.bin\n",
       ""},
      {"-l " + archive("absent.ozk"), 1, "", "Error: '" + archive("absent.ozk") + "' does not exist.\n"},
      {"-l " + archive("crc_stored.ozk"), 1, "",
       "Error: '" + archive("crc_stored.ozk") + "' is not a valid firmware archive.\n"},
      {"-l " + archive("syntax.ozk"), 1, "", "iniparser: syntax error in (3):\n-> this line has no equals sign\n"},
      {"-l", 2, "", "Usage: qor-update [OPTION] ozkfile\n"},
      {"-x " + fw, 2, "", "Usage: qor-update [OPTION] ozkfile\n"},
      {"-c", 2, "", "Error: you must specify a device (using -d) when using -c to clear locks.\n"},
      {"-f " + fw, 2, "", "Error: you must specify a device (using -s or -d) when using -f.\n"},
      {"-P QR1 " + fw, 2, "", "Error: you must specify a device (using -s or -d) when using -P\n"},
      {"--optrom-clear --attached", 2, "", "Error: you cannot perform an attached update when disabling UEFI.\n"},
      {"-c -d /dev/wyc0 ignored.ozk", 0, "", ""},
      {"-c -d /dev/wyc9", 1, "", "Error: Could not find device '/dev/wyc9'.\n"},
      {"-q -d /dev/wyc9 " + fw, 3, "", "Error: Could not find device '/dev/wyc9'.\n"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.args);
    result r = run(dir, c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    if (!c.out.empty() && c.out.back() == '*') {
      // Only the star is cut off; the newline before it stays, because first_line() returns one
      // too.
      EXPECT_EQ(first_line(r.out), c.out.substr(0, c.out.size() - 1));
    } else {
      EXPECT_EQ(r.out, c.out);
    }
    if (c.err.empty()) {
      // An empty expectation is strict: the program must print nothing at all to standard error.
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
  }
}

TEST_F(update_host, ClearLockRefusesALiveHolderUnlessForced) {
  const std::string dir = root().dir();
  // The child reports through the first pipe once it has tried the lock; the parent lets it go
  // through the second.
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  pid_t child = fork();
  if (child == 0) {
    qor_error_t err;
    rux_handle_t h = nullptr;
    uint8_t flag = 0;
    char answer = '0';
    // A zero return only says that the call worked; the flag says whether the lock was obtained.
    // On any failure the child still sends '0', so the parent's read does not wait forever.
    if (rux_hvl_ioctl_lock_create("/dev/wyc0", &h, &err) == 0 && rux_hvl_ioctl_lock_acquire(h, &flag, &err) == 0 &&
        flag)
      answer = '1';
    (void)!write(ready[1], &answer, 1);
    // Blocks here so that the process stays alive, and holds the lock, during both runs of the
    // program.
    char c;
    (void)!read(go[0], &c, 1);
    // _exit skips the atexit handlers inherited from the parent, one of which may remove the
    // shared archive folder that the parent still uses.
    _exit(0);
  }
  char answer = 0;
  ASSERT_EQ(read(ready[0], &answer, 1), 1);
  ASSERT_EQ(answer, '1');
  result refused = run(dir, "-c -d /dev/wyc0");
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("held by running process " + std::to_string(child)), std::string::npos) << refused.err;
  // The child has not been released yet, so -f is clearing the lock of a process that is still
  // running.
  result forced = run(dir, "-c -f -d /dev/wyc0");
  EXPECT_EQ(forced.code, 0) << forced.err;
  (void)!write(go[1], "x", 1);
  int status = 0;
  waitpid(child, &status, 0);
  for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
}

}  // namespace
