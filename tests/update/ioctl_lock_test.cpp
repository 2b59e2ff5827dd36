// The device lock object against the module host: one process's paths as a
// table, then processes contending for one card's lock.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "lib/rux/handles/rux_sdk.h"
#include "lib/rux/handles/update/ioctl_lock.h"
#include "lib/rux/handles/update/update_lock.h"

namespace {

using lock_host = host_fixture;

// Two lock objects on the same device within one process. They show that holding belongs to the
// object, not to the process: b is refused while a holds the lock, though both have the same pid.
struct lock_objects {
  rux_handle_t a = nullptr, b = nullptr;
};

// Uses its own error record, so asking for the owner does not overwrite the err a test is still
// checking. The pid is what the object last learned, not a live query: after a release, a test can
// report the lock free while the owner is still the old pid.
uint32_t owner_of(rux_handle_t h) {
  qor_error_t err;
  return rux_hvl_ioctl_lock_get_owner_pid(h, &err);
}

TEST_F(lock_host, AcquireTestReleaseAndClearFromOneProcess) {
  rux::set_caller_value(RUX_INTERNAL_CALLER);  // owner_pid is internal
  qor_error_t err;
  lock_objects o;
  ASSERT_EQ(rux_hvl_ioctl_lock_create("/dev/wyc0", &o.a, &err), 0u) << err.message;
  ASSERT_EQ(rux_hvl_ioctl_lock_create("/dev/wyc0", &o.b, &err), 0u) << err.message;
  const uint32_t me = uint32_t(getpid());
  enum op { acquire, test, release, clear, clear_stale, clear_forced };
  // The rows form one sequence, and each starts from the lock state left by the row before. Moving
  // or removing one changes what later rows should expect.
  struct step {
    const char *what;
    bool on_a;
    op operation;
    uint32_t code;
    int flag;        // -1: the operation has none
    uint32_t owner;  // owner_pid of the object afterwards
  } steps[] = {
      {"test while free", true, test, 0, 0, 0},
      {"release while nobody holds it", true, release, 26, -1, 0},
      {"acquire", true, acquire, 0, 1, me},
      {"acquire again from the holder: busy, no error", true, acquire, 0, 0, me},
      {"another object: acquire is busy", false, acquire, 0, 0, 0},
      {"another object: test names the holder", false, test, 0, 1, me},
      {"another object cannot release what it does not hold", false, release, 26, -1, me},
      {"still held", false, test, 0, 1, me},
      {"clearing a lock whose holder runs is refused", false, clear_stale, 30, -1, me},
      {"still held after the refusal", true, test, 0, 1, me},
      {"the holder releases", true, release, 0, -1, me},
      {"free again", false, test, 0, 0, me},
      {"a second release is refused", true, release, 26, -1, me},
      {"the other object takes it", false, acquire, 0, 1, me},
      {"forced clear frees a running holder's lock", true, clear_forced, 0, -1, me},
      {"free after the clear", true, test, 0, 0, me},
      {"the cleared holder's release: already free", false, release, 26, -1, me},
      {"clear on a free lock", true, clear, 0, -1, me},
  };
  for (const step &s : steps) {
    SCOPED_TRACE(s.what);
    rux_handle_t h = s.on_a ? o.a : o.b;
    // 9 is neither 0 nor 1, so a call that returns without writing its flag fails the comparison.
    uint8_t flag = 9;
    qor_error_code_t r = 0;
    switch (s.operation) {
      case acquire: r = rux_hvl_ioctl_lock_acquire(h, &flag, &err); break;
      case test: r = rux_hvl_ioctl_lock_test(h, &flag, &err); break;
      case release: r = rux_hvl_ioctl_lock_release(h, &err); break;
      case clear: r = rux_hvl_ioctl_lock_clear(h, &err); break;
      case clear_stale: r = rux_hvl_ioctl_lock_clear_stale(h, 0, &err); break;
      case clear_forced: r = rux_hvl_ioctl_lock_clear_stale(h, 1, &err); break;
    }
    EXPECT_EQ(r, s.code) << err.message;
    EXPECT_EQ(err.code, s.code);
    // Release and the clear operations have no flag, so their rows hold -1 and skip this check.
    if (s.flag >= 0) {
      EXPECT_EQ(flag, s.flag);
    }
    EXPECT_EQ(owner_of(h), s.owner);
  }
  // A refusal names the running holder.
  ASSERT_EQ(rux_hvl_ioctl_lock_acquire(o.a, nullptr, &err), 0u);
  // The acquire just above passes a null flag, so callers that don't need the busy answer may
  // leave it out.
  EXPECT_EQ(rux_hvl_ioctl_lock_clear_stale(o.b, 0, &err), 30u);
  EXPECT_NE(std::string(err.message).find("held by running process " + std::to_string(me)), std::string::npos)
      << err.message;
  // Object a still holds the lock after the refused clear, so this release succeeds and leaves the
  // lock free before the objects are destroyed.
  EXPECT_EQ(rux_hvl_ioctl_lock_release(o.a, &err), 0u);
  // Not a lock object, or no object.
  EXPECT_EQ(rux_hvl_ioctl_lock_acquire(nullptr, nullptr, &err), 1u);
  EXPECT_EQ(rux_hvl_ioctl_lock_get_owner_pid(nullptr, &err), 0u);
  EXPECT_EQ(err.code, 1u);
  EXPECT_EQ(rux_destroy(&o.a, &err), 0u);
  EXPECT_EQ(rux_destroy(&o.b, &err), 0u);
}

TEST_F(lock_host, CreationRefusesWhatIsNoControlDevice) {
  qor_error_t err;
  // Starts as a non-null dummy to prove that a failed create sets the handle to null. It must
  // never be used as a handle.
  rux_handle_t h = reinterpret_cast<rux_handle_t>(1);
  EXPECT_EQ(rux_hvl_ioctl_lock_create(nullptr, &h, &err), 36u);
  EXPECT_EQ(h, nullptr);
  h = reinterpret_cast<rux_handle_t>(1);
  // Only failure is required here, while the null path above must give exactly 36.
  EXPECT_NE(rux_hvl_ioctl_lock_create("/dev/wyc7", &h, &err), 0u);
  EXPECT_EQ(h, nullptr);
}

// A child that takes the lock on its own connection, reports through
// `ready` (1 acquired, 0 busy, 2 failed), then waits for `go` before it
// releases (when `release_after`) and exits, or until it is killed.
pid_t lock_child(int ready, int go, bool release_after) {
  pid_t pid = fork();
  // The parent returns at once with the child's pid, or with -1 if the fork failed.
  if (pid != 0) return pid;
  qor_error_t err;
  rux_handle_t h = nullptr;
  uint8_t flag = 0;
  // Stays '2' unless both create and acquire return 0, so a failure is not mistaken for a busy
  // lock, which is a success code with flag 0.
  char answer = '2';
  if (rux_hvl_ioctl_lock_create("/dev/wyc0", &h, &err) == 0 && rux_hvl_ioctl_lock_acquire(h, &flag, &err) == 0)
    answer = flag ? '1' : '0';
  (void)!write(ready, &answer, 1);
  // The child inherited both ends of the go pipe, so closing the parent's end does not wake it. It
  // waits for a byte or to be killed.
  char c;
  (void)!read(go, &c, 1);
  // flag is set only after a successful acquire, so this also skips the release when h is null.
  if (release_after && flag) rux_hvl_ioctl_lock_release(h, &err);
  // Leaves without running exit handlers or flushing stdio buffers copied from the parent, which
  // would repeat the test program's output.
  _exit(0);
}

TEST_F(lock_host, AnotherProcessHoldsTheLockUntilItIsGoneAndThenAStaleLockClears) {
  rux::set_caller_value(RUX_INTERNAL_CALLER);
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  pid_t child = lock_child(ready[1], go[0], false);
  ASSERT_GT(child, 0);
  char answer = 0;
  // Blocks until the child has reported, so the parent's attempts below come after the child took
  // the lock.
  ASSERT_EQ(read(ready[0], &answer, 1), 1);
  ASSERT_EQ(answer, '1');

  qor_error_t err;
  rux_handle_t h = nullptr;
  ASSERT_EQ(rux_hvl_ioctl_lock_create("/dev/wyc0", &h, &err), 0u) << err.message;
  uint8_t flag = 9;
  // A busy lock is not an error: the call returns 0 and the flag says that nothing was acquired.
  EXPECT_EQ(rux_hvl_ioctl_lock_acquire(h, &flag, &err), 0u);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(rux_hvl_ioctl_lock_test(h, &flag, &err), 0u);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(owner_of(h), uint32_t(child));
  // Not ours: release refuses without touching the child's lock.
  EXPECT_EQ(rux_hvl_ioctl_lock_release(h, &err), 26u);
  EXPECT_EQ(rux_hvl_ioctl_lock_clear_stale(h, 0, &err), 30u);
  EXPECT_EQ(rux_hvl_ioctl_lock_test(h, &flag, &err), 0u);
  EXPECT_EQ(flag, 1);

  // The holder dies without releasing: its lock is stale and clears.
  kill(child, SIGKILL);
  int status = 0;
  // A killed child keeps its pid as a zombie until it is waited for. Reaping it first makes sure
  // the holder is really gone before the stale check.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(rux_hvl_ioctl_lock_clear_stale(h, 0, &err), 0u) << err.message;
  // Taking the lock confirms that the clear freed it and did not merely return 0.
  EXPECT_EQ(rux_hvl_ioctl_lock_acquire(h, &flag, &err), 0u);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(owner_of(h), uint32_t(getpid()));
  EXPECT_EQ(rux_hvl_ioctl_lock_release(h, &err), 0u);
  EXPECT_EQ(rux_destroy(&h, &err), 0u);
  for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
}

TEST_F(lock_host, OfProcessesAcquiringAtOnceExactlyOneGetsTheLock) {
  constexpr int kChildren = 4;
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> kids;
    // The children are not lined up to start together, and the result does not depend on it. None
    // releases before the parent writes to go, so a late child still finds the lock held.
    for (int i = 0; i < kChildren; i++) kids.push_back(lock_child(ready[1], go[0], true));
    int winners = 0, busy = 0;
    for (int i = 0; i < kChildren; i++) {
      char a = 0;
      ASSERT_EQ(read(ready[0], &a, 1), 1);
      // A child that failed answers '2' and counts in neither sum, so the totals below also catch
      // errors.
      winners += a == '1';
      busy += a == '0';
    }
    EXPECT_EQ(winners, 1);
    EXPECT_EQ(busy, kChildren - 1);
    // The byte values don't matter. Each child reads one byte, so there must be as many bytes as
    // children.
    const char go_bytes[kChildren] = {};
    ASSERT_EQ(write(go[1], go_bytes, kChildren), kChildren);
    for (pid_t k : kids) {
      int status = 0;
      // Waiting for the children puts the winner's release before the check that the lock is free.
      ASSERT_EQ(waitpid(k, &status, 0), k);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // The winner released on its way out.
    qor_error_t err;
    rux_handle_t h = nullptr;
    ASSERT_EQ(rux_hvl_ioctl_lock_create("/dev/wyc0", &h, &err), 0u);
    uint8_t flag = 9;
    EXPECT_EQ(rux_hvl_ioctl_lock_test(h, &flag, &err), 0u);
    EXPECT_EQ(flag, 0);
    rux_destroy(&h, &err);
    for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
  }
}

TEST_F(lock_host, AFailedReacquireLeavesTheOtherHoldersLockAlone) {
  rux::set_caller_value(RUX_INTERNAL_CALLER);
  qor_error_t err;
  // create hands over a plain pointer that this test owns. The session keeps using the object, so
  // it is deleted only after the session's scope has closed.
  rux::hvl_ioctl_lock_handle *mine = nullptr;
  ASSERT_EQ(rux::hvl_ioctl_lock_handle::create("/dev/wyc0", &mine, &err), 0u) << err.message;
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  {
    rux::update_lock session(*mine);
    ASSERT_EQ(session.acquire(&err), 0u);
    EXPECT_TRUE(session.held());
    EXPECT_EQ(session.reacquire(&err), 0u);  // nobody in between: held again
    EXPECT_TRUE(session.held());
    // Another process takes the lock in the window between release and
    // re-acquire.
    ASSERT_EQ(session.release(&err), 0u);
    pid_t child = lock_child(ready[1], go[0], true);
    char answer = 0;
    ASSERT_EQ(read(ready[0], &answer, 1), 1);
    ASSERT_EQ(answer, '1');
    // Same code as refusing to clear a running holder's lock. The session must then count itself
    // as not holding, or its release would act on the child's lock.
    EXPECT_EQ(session.reacquire(&err), 30u);
    EXPECT_FALSE(session.held());
    // Clean-up of the failed run releases nothing.
    EXPECT_EQ(session.release(&err), 0u);
    uint8_t flag = 0;
    EXPECT_EQ(mine->test(&flag, &err), 0u);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(mine->owner_pid(), uint32_t(child));
    (void)!write(go[1], "x", 1);
    int status = 0;
    // The child releases before it exits, so once it is reaped the acquire below cannot meet a
    // busy lock.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Taken again so that the end of the scope has a lock to release, which the test after it
    // checks.
    ASSERT_EQ(session.acquire(&err), 0u);
  }  // the session's end releases what it holds
  uint8_t flag = 9;
  EXPECT_EQ(mine->test(&flag, &err), 0u);
  EXPECT_EQ(flag, 0);
  delete mine;
  for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
}

}  // namespace
