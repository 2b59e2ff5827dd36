// The XMEGA update steps and the PDI lock; see xmega_steps.h.
#include "lib/rux/handles/update/xmega_steps.h"

#include <errno.h>
#include <semaphore.h>
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "lib/rux/handles/update/board_link.h"

namespace rux {

namespace {

std::mutex g_lock_guard;  // guards the semaphore's creation and destruction
sem_t g_pdi_sem;
bool g_pdi_sem_exists = false;

void sleep_ms(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The guard covers just the existence check and is dropped before the wait: a thread that waited
// for the semaphore with it held would block pdi_lock_init and pdi_lock_fini for the whole of
// another run.
int take_lock() {
  {
    std::lock_guard<std::mutex> g(g_lock_guard);
    if (!g_pdi_sem_exists) {
      fprintf(stderr, "PDI lock not initialized, can't synchronize.\n");
      return -1;
    }
  }
  while (sem_wait(&g_pdi_sem) != 0) {
    // A signal can interrupt the wait without the semaphore being taken, so it is tried again.
    if (errno == EINTR) continue;
    fprintf(stderr, "Failed to to get PDI lock: %s\n", strerror(errno));
    return -1;
  }
  return 0;
}

// The run's result, or -1 when the lock cannot be given back.
int release_lock(int result) {
  if (sem_post(&g_pdi_sem) != 0) {
    fprintf(stderr, "Failed to post PDI lock: %s\n", strerror(errno));
    return -1;
  }
  return result;
}

}  // namespace

int pdi_lock_init() {
  std::lock_guard<std::mutex> g(g_lock_guard);
  if (g_pdi_sem_exists) return 0;
  // A count of 1 makes the semaphore a lock with one holder; the 0 before it shares it between the
  // threads of this process.
  if (sem_init(&g_pdi_sem, 0, 1) != 0) {
    fprintf(stderr, "Failed to create PDI semaphore: %s\n", strerror(errno));
    return -1;
  }
  g_pdi_sem_exists = true;
  return 0;
}

void pdi_lock_fini() {
  std::lock_guard<std::mutex> g(g_lock_guard);
  if (!g_pdi_sem_exists) return;
  sem_destroy(&g_pdi_sem);
  g_pdi_sem_exists = false;
}

int program_ctrl_pdi(reg_port &port, const uint8_t *image, size_t length, const rux_progress_t *progress,
                     int32_t *status, const xmega_step_options &options) {
  // When the caller passes a null status the writes go to a local, so the steps below need no null
  // check.
  int32_t unused = 0;
  int32_t &s = status ? *status : unused;
  if (take_lock() != 0) return -1;
  // Failure is stored up front, so the early return below already carries it; success is written
  // after the reset pulse and the settle wait. When the lock cannot be taken the status stays
  // untouched.
  s = kMcuStatusFailed;
  if (xmega_program_image(port, nullptr, image, length, progress, 250, options.image) != 0) return release_lock(-1);
  // The board microcontroller restarts into its new image.
  port.write32(kResetControlRegister, kMcuResetPulse);
  sleep_ms(1);
  port.write32(kResetControlRegister, 0);
  sleep_ms(options.reset_settle_ms);
  s = kMcuStatusOk;
  return release_lock(0);
}

int program_adapter_pdi(reg_port &port, const uint8_t *image, size_t length, const rux_progress_t *progress,
                        int32_t *status, const xmega_step_options &options) {
  int32_t unused = 0;
  int32_t &s = status ? *status : unused;
  if (take_lock() != 0) return -1;
  // Unlike program_ctrl_pdi this starts from success, so each failing return below has to set its
  // own status first.
  s = kMcuStatusOk;
  std::unique_ptr<board_link> link = board_link::open(port, true, options.image.link);
  if (!link) {
    fprintf(stderr, "Failed to initialize PMP.\n");
    s = kMcuStatusUnreachable;
    return release_lock(-1);
  }
  link_route controller;
  uint8_t info[kLinkNodeInfoBytes];
  bool found = false;
  // Ends at the first lookup that answers 0. With find_tries at 0 no lookup is made and the run
  // fails as undetected.
  for (uint32_t i = 0; i < options.find_tries && !found; i++)
    found = link->find_node(controller, info, kLinkKindController) == 0;
  if (!found) {
    fprintf(stderr, "Unable to detect Controller AVR.\n");
    s = kMcuStatusFailed;
    return release_lock(-1);
  }
  if (xmega_program_image(port, &controller, image, length, progress, 1000, options.image) != 0) {
    s = kMcuStatusFailed;
    return release_lock(-1);
  }
  link->reset_path();
  return release_lock(0);
}

}  // namespace rux
