// Long-operation protocol shared by update, format, attach and detach.
//
// start() runs prepare and begin in the caller's thread, then a detached
// worker runs run() while the caller polls percent() and running(); result()
// waits for the worker, runs end and cleanup once each and reports the run's
// result. Steps report failure by filling the operation's own result record.
// Locks: run_mutex (held by the worker for the whole run) before state_mutex
// (the four flags only). No step ever runs with state_mutex held, so a step
// may call percent() or running(). Destroying an operation waits for a
// running worker first: rux_destroy calls shutdown() before deleting, and
// concrete operations call shutdown() first thing in their destructors.
#pragma once

#include <cstdint>
#include <mutex>

#include "lib/rux/handles/rux_handle.h"

namespace rux {

class operation_handle : public handle_base {
 public:
  operation_handle();
  ~operation_handle() override;

  virtual qor_error_code_t prepare(qor_error_t *result) = 0;
  virtual qor_error_code_t begin(qor_error_t *result) { return 0; }
  virtual qor_error_code_t run(qor_error_t *result) = 0;
  virtual qor_error_code_t end(qor_error_t *result) { return 0; }
  virtual qor_error_code_t cleanup(qor_error_t *result) = 0;
  virtual uint8_t percent_complete() = 0;

  // Always 0; failures show through running(), percent() and result().
  qor_error_code_t start();
  uint8_t percent();
  bool running();
  // Waits for the run, closes the operation and reports its result.
  qor_error_code_t result(qor_error_t *err);
  // Waits for a running worker and runs the closing steps; idempotent.
  void shutdown();

 protected:
  // Starts fn(arg) on a detached thread; false when no thread could be made
  // (the operation then runs inside start()).
  virtual bool spawn_worker(void (*fn)(operation_handle *), operation_handle *arg);

 private:
  static void worker_body(operation_handle *self);
  // Runs end and cleanup once each; called with run_mutex held and
  // state_mutex free.
  void finish_all();
  bool result_failed();

  std::mutex run_mutex_;
  std::mutex state_mutex_;
  qor_error_t result_;
  bool started_ = false;
  bool done_ = false;
  bool prepared_ = false;
  bool begun_ = false;
};

// Checked down-cast; null for null or any other class.
operation_handle *as_operation_handle(handle_base *object);

}  // namespace rux

extern "C" {
qor_error_code_t rux_operation_start(rux_handle_t op, qor_error_t *err);
uint8_t rux_operation_percent(rux_handle_t op, qor_error_t *err);
bool rux_operation_running(rux_handle_t op, qor_error_t *err);
qor_error_code_t rux_operation_result(rux_handle_t op, qor_error_t *err);
}
