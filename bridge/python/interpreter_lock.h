// Native work without the interpreter lock, and the calls back into the
// interpreter that such work makes.
//
// Code run without the lock touches no Python object and sets no Python
// exception. A native exception leaves a lock-free region only after the lock
// is taken again, so the entry point turns it into a Python error with the
// lock held.
#pragma once

#include <utility>

#include "n_array/n_array.h"
#include "python_api.h"

namespace norla::python_bridge {

// Releases the interpreter lock for its lifetime; constructed with the lock
// held, by the thread that holds it.
//
// The native work meanwhile is counted, so that the interpreter's exit can
// wait for it (wait_for_native_work_at_exit): the kit's libraries would
// otherwise be torn down under running calls. At exit the interpreter ends
// any other thread that asks for the lock by unwinding its stack
// (pthread_exit), which would run native destructors without the lock and
// meet frames that may not unwind; such a thread sleeps instead until the
// process ends.
class interpreter_lock_release {
 public:
  interpreter_lock_release();
  ~interpreter_lock_release();
  interpreter_lock_release(const interpreter_lock_release&) = delete;
  interpreter_lock_release& operator=(const interpreter_lock_release&) = delete;

 private:
  PyThreadState* thread_state_;
};

// Holds the interpreter lock for its lifetime, taking it back when the thread
// runs inside an interpreter_lock_release and doing nothing otherwise (the
// thread holds it then). The native work pauses meanwhile.
class interpreter_lock_hold {
 public:
  interpreter_lock_hold();
  ~interpreter_lock_hold();
  interpreter_lock_hold(const interpreter_lock_hold&) = delete;
  interpreter_lock_hold& operator=(const interpreter_lock_hold&) = delete;

 private:
  PyThreadState* released_;  // the thread's state the lock was released from
};

// Waits until no thread runs native work without the lock. Registered to run
// at the end of the interpreter's exit, when no other thread can take the
// lock any more: a thread whose native work ends then sleeps for good.
void wait_for_native_work_at_exit() noexcept;

// Calls work(context); when the interpreter's exit ends this thread
// meanwhile, the thread sleeps instead until the process ends. Any other
// exception leaves as it came.
void run_or_sleep_at_exit(void (*work)(void*), void* context);

// Runs `work`, a function of no arguments that returns nothing, as above.
template <class Work>
void run_or_sleep_at_exit(Work work) {
  run_or_sleep_at_exit([](void* context) { (*static_cast<Work*>(context))(); }, &work);
}

// Runs `work` without the interpreter lock and returns its result.
template <class Work>
decltype(auto) without_interpreter_lock(Work&& work) {
  interpreter_lock_release release;
  return std::forward<Work>(work)();
}

// Below this many elements, native work keeps the lock: giving it up costs
// little, but taking it back may wait for another thread's turn, which would
// dwarf the work.
constexpr index_t min_elements_without_lock = index_t{1} << 15;

// Runs `work` without the lock when it handles at least
// min_elements_without_lock elements, with it otherwise.
template <class Work>
decltype(auto) without_interpreter_lock_if_large(index_t elements, Work&& work) {
  if (elements < min_elements_without_lock) return std::forward<Work>(work)();
  return without_interpreter_lock(std::forward<Work>(work));
}

// Runs the interpreter's handlers of pending signals, with the lock taken for
// the purpose; a handler's exception (KeyboardInterrupt for Ctrl-C) is thrown
// as python_error. The optimizers call it between iterations.
void check_for_interruption();

}  // namespace norla::python_bridge
