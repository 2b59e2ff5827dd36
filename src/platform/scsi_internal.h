// Internal state of the SCSI mid-layer stand-in, shared by its files
// (scsi.cpp: hosts, devices, the dispatcher; scsi_initiator.cpp: requests;
// scsi_disk.cpp: the disk export). Not for the driver or tests.
//
// Lifetimes: a host's state lives while the driver holds the host (until
// platform_scsi_host_put) or any of its device states lives; a device's
// state lives while it is added, referenced by the initiator, or carries a
// request. A command state is freed only by the dispatcher thread, after a
// quarantine, so a second done for it is still recognised.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/dma.h"
#include "platform/scsi.h"
#include "platform/scsi_initiator.h"

struct platform_scsi_req_state;

struct platform_scsi_cmnd_state {
  platform_scsi_cmnd cmd{};
  platform_scsi_host_state *host = nullptr;
  platform_sg_entry sg[PLATFORM_SCSI_MAX_SG]{};
  uint32_t sg_n = 0;
  bool mapped = false;
  platform_scsi_req_state *req = nullptr;  // NULL for a stand-in command of the error handler
  int dones = 0;
  bool in_driver = false;
  bool eh_finished = false;  // ended by the error handler without a done
  uint64_t deadline_ns = 0;
};

struct platform_scsi_device_state {
  platform_scsi_device dev{};
  platform_scsi_host_state *host = nullptr;
  std::atomic<int> refs{1};      // 1 while added, plus holders and requests
  std::atomic<bool> removed{false};
  std::atomic<bool> offline{false};
  std::atomic<int> depth{1};
  uint32_t outstanding = 0;      // under the host lock
  uint32_t max_outstanding = 0;
  uint64_t busy_until_ns = 0;
};

struct platform_scsi_req_state {
  platform_scsi_request *req = nullptr;
  platform_scsi_device_state *dev = nullptr;
  uint64_t first_ns = 0;
  platform_scsi_cmnd_state *cur = nullptr;  // the attempt in the driver
};

struct platform_scsi_eh_job {
  int kind = 0;
  platform_scsi_device_state *dev = nullptr;
  platform_scsi_request *request = nullptr;  // its state is looked up in the dispatcher
  int rc = 0;
  bool finished = false;
};

struct platform_scsi_host_state {
  platform_scsi_host host{};
  platform_pci_dev *pci = nullptr;
  std::atomic<int> refs{1};      // the driver's, plus one per device state
  std::mutex mu;
  std::condition_variable cv;     // the dispatcher waits here
  std::condition_variable answer; // error-handling jobs wait here
  bool added = false;
  bool stop = false;
  bool stopped = false;
  std::thread thread;
  std::deque<platform_scsi_req_state *> pending;
  std::deque<platform_scsi_cmnd_state *> completed;
  std::set<platform_scsi_cmnd_state *> in_driver;
  std::deque<platform_scsi_eh_job *> eh_jobs;
  std::vector<platform_scsi_device_state *> devices;
  std::deque<platform_scsi_cmnd_state *> retired;
  std::vector<platform_scsi_cmnd_state *> orphans;
  uint64_t busy_until_ns = 0;
  platform_scsi_host_stats stats{};
  void *priv = nullptr;            // the driver's private data
};

// The disk export's view of device arrival and departure. added runs in the
// thread that added the device, after it is visible; removing runs before a
// device is taken away. Neither runs under a mid-layer lock.
struct platform_scsi_listener {
  void (*added)(platform_scsi_device *sdev, void *arg);
  void (*removing)(platform_scsi_device *sdev, void *arg);
};
void platform_scsi_set_listener(const platform_scsi_listener *l, void *arg);

// Queues an initiator request on its device's host (scsi.cpp).
int platform_scsi_queue_request(platform_scsi_device_state *d, platform_scsi_request *req);
// Runs an error-handling job in the dispatcher and waits for it.
int platform_scsi_run_eh_job(platform_scsi_host_state *h, platform_scsi_eh_job *job);
void platform_scsi_device_state_put(platform_scsi_device_state *d);
// The device at that address of the host named `adapter`, with a reference.
platform_scsi_device *platform_scsi_find_and_hold(const char *adapter, unsigned channel, unsigned id,
                                                  unsigned lun);
