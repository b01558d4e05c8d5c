/*
 * Starts, joins and releases the POSIX threads behind tw::thread. startThread waits until the new
 * thread has published its id, so the caller has it on return. The task is deleted by the
 * trampoline once started, or by startThread on failure.
 */
#include "foundation/tw_thread.h"

#include <atomic>
#include <pthread.h>
#include <semaphore.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tw {
namespace detail {
namespace {

std::atomic<bool> g_failStarts{false};

// The native handle: the pthread, and whether it was joined (a joined thread
// must not be detached when the handle is closed).
struct Native {
  pthread_t thread;
  bool joined = false;
};

// Lives on the starter's stack, so the trampoline copies task out and stores tid before it posts.
struct StartBlock {
  TaskBase* task;
  sem_t started;
  thread_id tid;
};

void* trampoline(void* arg) {
  auto* block = static_cast<StartBlock*>(arg);
  TaskBase* task = block->task;
  block->tid = this_thread_id();
  sem_post(&block->started);  // block belongs to the starter from here on
  try {
    task->run();
  } catch (...) {
    delete task;
    // Rethrown rather than swallowed, since glibc's thread cancellation also unwinds through this
    // handler.
    throw;
  }
  delete task;
  return nullptr;
}

}  // namespace

native_handle startThread(TaskBase* task, thread_id* id) {
  if (id) *id = 0;
  if (g_failStarts.load()) {
    delete task;
    return 0;
  }
  auto* native = new Native();
  StartBlock block;
  block.task = task;
  block.tid = 0;
  sem_init(&block.started, 0, 0);
  if (pthread_create(&native->thread, nullptr, trampoline, &block) != 0) {
    sem_destroy(&block.started);
    delete native;
    delete task;
    return 0;
  }
  // A signal can interrupt the wait; returning early would destroy the block while the thread
  // still uses it.
  while (sem_wait(&block.started) != 0) {
  }
  sem_destroy(&block.started);
  if (id) *id = block.tid;
  return reinterpret_cast<native_handle>(native);
}

void joinThread(native_handle h) {
  if (!h) return;
  auto* native = reinterpret_cast<Native*>(h);
  // Joining a pthread twice is undefined.
  if (native->joined) return;
  pthread_join(native->thread, nullptr);
  native->joined = true;
}

void closeThread(native_handle h) {
  if (!h) return;
  auto* native = reinterpret_cast<Native*>(h);
  if (!native->joined) pthread_detach(native->thread);
  delete native;
}

void setFailStartsForTest(bool fail) { g_failStarts.store(fail); }

}  // namespace detail

thread_id this_thread_id() { return static_cast<thread_id>(syscall(SYS_gettid)); }

}  // namespace tw
