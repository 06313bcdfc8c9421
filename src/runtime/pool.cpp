/*
 * Runs queued tasks on detached threads that share one mutex-guarded queue. spawn either wakes a
 * waiting worker or starts a new one, and a worker ends after 30 seconds without work. The number
 * of workers has no upper limit, so blocking tasks do not hold up later ones.
 */
#include "runtime/pool.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "runtime/log.h"

namespace runtime {
namespace {

constexpr auto kIdleWorkerLifetime = std::chrono::seconds{30};

struct Pool {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  int workers = 0;
  int idle = 0;
};

Pool& pool() {
  // Leaked on purpose: workers may still run while static destructors do.
  static Pool* p = new Pool;
  return *p;
}

void run_guarded(std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    log_line(std::string("tallyfox: a background task failed: ") + e.what());
  } catch (...) {
    log_line("tallyfox: a background task failed: unknown error");
  }
}

void worker_main() {
  // Named, so a stack or a note of the threads tells our workers from the libraries' own.
  pthread_setname_np(pthread_self(), "tallyfox-worker");
  Pool& p = pool();
  std::unique_lock lock(p.mutex);
  for (;;) {
    ++p.idle;
    bool woke = p.wake.wait_for(lock, kIdleWorkerLifetime, [&] { return !p.queue.empty(); });
    --p.idle;
    if (!woke) {
      --p.workers;
      return;
    }
    auto fn = std::move(p.queue.front());
    p.queue.pop_front();
    lock.unlock();
    run_guarded(fn);
    // Destroys the task's captures while the mutex is free; a destructor among them that calls
    // spawn would otherwise deadlock.
    fn = nullptr;
    lock.lock();
  }
}

}  // namespace

void spawn(std::function<void()> fn) {
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  p.queue.push_back(std::move(fn));
  // A notified worker counts as idle until it has the mutex again, so idle is compared with the
  // queue length: one idle worker and two queued tasks start another thread.
  if (p.idle >= static_cast<int>(p.queue.size())) {
    p.wake.notify_one();
    return;
  }
  ++p.workers;
  std::thread(worker_main).detach();
}

int worker_count() {
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  return p.workers;
}

}  // namespace runtime
