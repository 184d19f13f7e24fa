#include "interpreter_lock.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cxxabi.h>

#include "python_error.h"

namespace norla::python_bridge {
namespace {

// Threads running native work without the lock.
std::atomic<int> native_work{0};

// The state of this thread while it runs without the lock, else null.
thread_local PyThreadState* released_thread_state = nullptr;

void begin_native_work() noexcept { native_work.fetch_add(1); }

void end_native_work() noexcept {
  if (native_work.fetch_sub(1) == 1) native_work.notify_all();
}

// Sleeps for the rest of the process, with every signal left to the other
// threads.
[[noreturn]] void sleep_until_the_process_ends() noexcept {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, nullptr);
  for (;;) pause();
}

// Takes the lock back for a thread that gave it up, by its own thread state:
// PyGILState_Ensure would make a new one from an interpreter state that the
// exit may already have cleared.
void take_interpreter_lock(PyThreadState* thread_state) noexcept {
  run_or_sleep_at_exit([thread_state] { PyEval_RestoreThread(thread_state); });
}

// A child made by fork() has only the forking thread, which holds the lock.
void no_native_work_after_fork() { native_work.store(0); }

[[maybe_unused]] const int fork_handler_registered =
    pthread_atfork(nullptr, nullptr, no_native_work_after_fork);

}  // namespace

// The exit ends a thread that asks for the lock by pthread_exit, whose unwind
// a C++ handler meets as abi::__forced_unwind. Leaving the handler would
// resume the unwind, into frames that may not unwind: the thread sleeps in it.
//
// The unwind is glibc's, not a C++ exception: the C++ runtime has no object
// for it, __cxa_begin_catch returns null, and the handler's reference is bound
// to that null, which it never reads. The sanitized build's null check of
// reference bindings would report every thread that the exit ends, so it is
// off in this function alone. GCC checks a binding by the flags of the
// function it ends up in after inlining, hence noinline; `work` is called
// through a pointer and keeps its own checks.
[[gnu::no_sanitize("null"), gnu::noinline]] void run_or_sleep_at_exit(void (*work)(void*),
                                                                       void* context) {
  try {
    work(context);
  } catch (abi::__forced_unwind&) {
    sleep_until_the_process_ends();
  }
}

// The work is counted before the lock goes, and uncounted only once it has
// ended: the exit, which holds the lock while it starts, sees all of it.
interpreter_lock_release::interpreter_lock_release() {
  begin_native_work();
  thread_state_ = PyEval_SaveThread();
  released_thread_state = thread_state_;
}

interpreter_lock_release::~interpreter_lock_release() {
  released_thread_state = nullptr;
  end_native_work();
  take_interpreter_lock(thread_state_);
}

interpreter_lock_hold::interpreter_lock_hold() : released_(released_thread_state) {
  if (released_ == nullptr) return;
  released_thread_state = nullptr;
  end_native_work();
  take_interpreter_lock(released_);
}

// An unwind that ends the thread at exit runs this without the lock, which
// is then not this thread's to give up.
interpreter_lock_hold::~interpreter_lock_hold() {
  if (released_ == nullptr || !holds_interpreter_lock()) return;
  begin_native_work();
  PyEval_SaveThread();
  released_thread_state = released_;
}

void wait_for_native_work_at_exit() noexcept {
  for (int running = native_work.load(); running > 0; running = native_work.load())
    native_work.wait(running);
}

void check_for_interruption() {
  interpreter_lock_hold hold;
  if (PyErr_CheckSignals() < 0) throw python_error();
}

}  // namespace norla::python_bridge
