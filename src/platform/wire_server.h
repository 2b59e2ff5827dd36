// Serving side of the control-device wire protocol (internal to the
// platform's misc devices).
//
// A device's acceptor thread takes connections; each connection has a
// reader thread that performs the open handshake, checks every message and
// queues each request for the connection's workers. Workers take requests
// in arrival order and stay for the next one; a new worker starts whenever
// no waiting one is free, so a request that blocks (a wait, a poll) never
// holds back the connection's other requests or any other connection. A
// few idle workers are kept per connection. The end of the connection (by
// the client, by a protocol error or by deregistration) cancels its polls
// and round trips, lets its queued and running requests finish, waits for
// its workers and runs release.
#pragma once

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/miscdev.h"

struct wire_conn;

struct platform_misc_state {
  platform_miscdevice *misc = nullptr;
  std::string path;
  int listen_fd = -1;
  int stop_fd = -1;  // eventfd: ends the acceptor
  std::thread acceptor;
  std::mutex mu;
  std::condition_variable cv;  // signalled when a connection ends
  std::set<wire_conn *> conns;  // connections that can still be shut down
  int live = 0;                  // connections whose thread has not ended
  bool stopping = false;
};

// The acceptor thread's body.
void wire_accept_loop(platform_misc_state *dev);
// Ends every connection of the device and waits until all have released.
void wire_close_all(platform_misc_state *dev);

// Marks the calling thread as running an operation for `caller` (NULL ends
// it); answers the previous mark.
const platform_caller *wire_caller_enter(const platform_caller *caller);
void wire_caller_leave(const platform_caller *previous);

// Cancels a poll in progress (its connection ends): the poll's wait ends.
void wire_poll_cancel(platform_poll_table *pt);
