// Long-operation protocol: start, worker, polling, result and shutdown.
#include "lib/rux/handles/rux_operation.h"

#include <unistd.h>

#include <system_error>
#include <thread>

namespace rux {

// Runs a long operation in the background while its owner polls it and later collects the outcome.
// start() passes control through prepare and begin to a detached worker, which executes run() and
// leaves the outcome in the shared result record. The flags behind state_mutex feed percent() and
// running(), while run_mutex stands in for a thread join: result(), shutdown() and the destructor
// block on it. The C functions at the end resolve a handle to an operation and forward to these
// methods.
operation_handle::operation_handle() { qor_error_clear(&result_); }

operation_handle::~operation_handle() {
  // A worker that still runs holds run_mutex; wait for it so that nothing
  // is freed under it. The closing steps are virtual and cannot run here:
  // shutdown() (called by rux_destroy and by concrete destructors) ran them.
  std::lock_guard<std::mutex> wait(run_mutex_);
}

bool operation_handle::result_failed() { return result_.code != 0 || result_.domain != 0; }

bool operation_handle::spawn_worker(void (*fn)(operation_handle *), operation_handle *arg) {
  try {
    std::thread(fn, arg).detach();
    return true;
  } catch (const std::system_error &) {
    return false;
  }
}

// Takes run_mutex before raising started_, so whoever sees started_ set knows that the mutex is
// already held or the run is over.
void operation_handle::worker_body(operation_handle *self) {
  self->run_mutex_.lock();
  {
    std::lock_guard<std::mutex> g(self->state_mutex_);
    self->started_ = true;
  }
  self->run(&self->result_);
  {
    std::lock_guard<std::mutex> g(self->state_mutex_);
    self->done_ = true;
  }
  // Nothing touches the object after this unlock: result() or the
  // destructor may run at once.
  self->run_mutex_.unlock();
}

qor_error_code_t operation_handle::start() {
  {
    std::lock_guard<std::mutex> g(state_mutex_);
    if (started_ && !done_) return 0;  // a worker already runs this operation
  }
  {
    // Close a previous run whose result was never collected.
    std::lock_guard<std::mutex> run(run_mutex_);
    finish_all();
  }
  {
    std::lock_guard<std::mutex> g(state_mutex_);
    // Lowered before the new worker exists; otherwise the wait loop below would accept the
    // previous run's started_.
    started_ = false;
    done_ = false;
  }
  // Reset only after finish_all(), which judges the previous run by the old code and domain.
  result_.code = 0;
  result_.domain = 0;
  bool prepared = false, begun = false;
  if (prepare(&result_) == 0) {
    prepared = true;
    if (begin(&result_) == 0) begun = true;
  }
  {
    std::lock_guard<std::mutex> g(state_mutex_);
    // Recorded even on failure: when prepare succeeds and begin fails, prepared_ is true and
    // begun_ false, so closing calls cleanup without end.
    prepared_ = prepared;
    begun_ = begun;
    if (result_failed()) {
      done_ = true;
      return 0;
    }
  }
  if (!spawn_worker(&operation_handle::worker_body, this)) {
    worker_body(this);
    return 0;
  }
  // Without this wait, a result() right after start() could take run_mutex ahead of the worker and
  // report an outcome before run() had begun. A worker that has already finished also ends the
  // loop, because started_ stays set.
  for (;;) {
    {
      std::lock_guard<std::mutex> g(state_mutex_);
      if (started_) break;
    }
    usleep(500);
  }
  return 0;
}

uint8_t operation_handle::percent() {
  {
    std::lock_guard<std::mutex> g(state_mutex_);
    if (!started_) return 0;
    if (done_) return 100;
  }
  return percent_complete();
}

bool operation_handle::running() {
  std::lock_guard<std::mutex> g(state_mutex_);
  return started_ && !done_;
}

void operation_handle::finish_all() {
  bool begun, prepared;
  {
    std::lock_guard<std::mutex> g(state_mutex_);
    begun = begun_;
    prepared = prepared_;
    begun_ = false;
    prepared_ = false;
  }
  // A recorded failure makes both steps get null, which keeps it from being overwritten. The test
  // is repeated for cleanup: if run succeeds but end records an error, cleanup gets null.
  if (begun) end(result_failed() ? nullptr : &result_);
  if (prepared) cleanup(result_failed() ? nullptr : &result_);
}

qor_error_code_t operation_handle::result(qor_error_t *err) {
  std::lock_guard<std::mutex> run(run_mutex_);
  finish_all();
  if (err && result_failed()) qor_error_copy(err, &result_);
  return qor_error_code_of(&result_);
}

void operation_handle::shutdown() {
  std::lock_guard<std::mutex> run(run_mutex_);
  finish_all();
}

operation_handle *as_operation_handle(handle_base *object) {
  return object ? dynamic_cast<operation_handle *>(object) : nullptr;
}

}  // namespace rux

namespace {
rux::operation_handle *op_of(rux_handle_t h, qor_error_t *err) {
  rux::operation_handle *op = rux::as_operation_handle(h ? rux::handle_cast(h) : nullptr);
  if (!op) qor_error_set(QOR_ERR_INVALID_HANDLE, 0, err);
  return op;
}
}  // namespace

extern "C" {

qor_error_code_t rux_operation_start(rux_handle_t h, qor_error_t *err) {
  qor_error_clear(err);
  rux::operation_handle *op = op_of(h, err);
  return op ? op->start() : (qor_error_code_t)QOR_ERR_INVALID_HANDLE;
}

uint8_t rux_operation_percent(rux_handle_t h, qor_error_t *err) {
  qor_error_clear(err);
  rux::operation_handle *op = op_of(h, err);
  // 0 is also a valid percentage, so only err tells a bad handle from an operation at its start.
  return op ? op->percent() : 0;
}

bool rux_operation_running(rux_handle_t h, qor_error_t *err) {
  qor_error_clear(err);
  rux::operation_handle *op = op_of(h, err);
  return op ? op->running() : false;
}

qor_error_code_t rux_operation_result(rux_handle_t h, qor_error_t *err) {
  qor_error_clear(err);
  rux::operation_handle *op = op_of(h, err);
  return op ? op->result(err) : (qor_error_code_t)QOR_ERR_INVALID_HANDLE;
}

}  // extern "C"
