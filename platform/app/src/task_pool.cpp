#include "kd/app/task_pool.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "kd/log.hpp"

namespace kd::app {
namespace {

constexpr kd::log::Target log{"kd::app::tasks"};

}  // namespace

namespace detail {

void report_detached_failure(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    log.error("A detached task failed: {}", e.what());
  } catch (...) {
    log.error("A detached task failed with an unknown exception");
  }
}

void note_parked(TaskPool* pool, const std::shared_ptr<ParkedJob>& waiter) {
  // Parking happens on a worker, so always before a shutdown collects the list.
  std::lock_guard lock(pool->queue_mutex_);
  std::erase_if(pool->parked_, [](const std::weak_ptr<ParkedJob>& w) { return w.expired(); });
  pool->parked_.push_back(waiter);
}

void ParkedJob::wake() {
  if (claimed.exchange(true, std::memory_order_acq_rel)) return;
  pool->push(priority, std::move(job));
}

}  // namespace detail

TaskPool::TaskPool(std::string_view name, std::size_t threads) : name_(name) {
  threads = std::max<std::size_t>(threads, 1);
  started_workers_ = threads;
  workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    workers_.emplace_back([this] {
      // Termination signals belong to the main thread, whose event loop turns
      // them into a close of its windows.
      sigset_t signals;
      sigemptyset(&signals);
      sigaddset(&signals, SIGINT);
      sigaddset(&signals, SIGTERM);
      pthread_sigmask(SIG_BLOCK, &signals, nullptr);
      worker_loop();
    });
    // Linux keeps thread names to 15 characters.
    std::string thread_name = fmt::format("{}-{}", name_, i).substr(0, 15);
    pthread_setname_np(workers_.back().native_handle(), thread_name.c_str());
  }
}

TaskPool::~TaskPool() {
  shutdown();
  // Workers left running by an earlier bounded shutdown still use this pool.
  std::unique_lock lock(queue_mutex_);
  workers_exited_.wait(lock, [&] { return exited_workers_ == started_workers_; });
}

std::size_t TaskPool::queued_count() const {
  std::lock_guard lock(queue_mutex_);
  return queue_.size();
}

void TaskPool::push(TaskPriority priority, std::unique_ptr<detail::Job> job) {
  bool wake = false;
  {
    std::lock_guard lock(queue_mutex_);
    const bool finishing = job->at_shutdown == AtShutdown::finish;
    // A stopped pool still takes work that must finish, while a worker is
    // left to run it.
    if (!stopping_ || (finishing && exited_workers_ < started_workers_)) {
      queue_.push_back(Entry{priority, next_sequence_++, std::move(job)});
      std::push_heap(queue_.begin(), queue_.end(), runs_later);
      if (finishing) ++finishing_;
      // A polling worker takes the task by itself, and wakes another for
      // any that are left behind it.
      wake = sleeping_workers_ > 0 && !polling_;
    }
  }
  if (job) {
    // The pool has stopped: the task is settled as never run.
    job->skip();
    return;
  }
  if (wake) wake_workers(1);
}

void TaskPool::wake_workers(int count) {
  wake_word_.fetch_add(1, std::memory_order_release);
  if (count == 1) {
    wake_word_.notify_one();
  } else {
    wake_word_.notify_all();
  }
}

void TaskPool::worker_loop() {
  for (;;) {
    std::unique_ptr<detail::Job> job;
    bool wake_another = false;
    {
      std::unique_lock lock(queue_mutex_);
      while (!stopping_ && queue_.empty()) {
        if (!polling_) {
          // About 2 ms of looking, then sleep as the others do.
          constexpr int kPolls = 40;
          constexpr timespec kInterval{0, 50'000};
          polling_ = true;
          for (int i = 0; i < kPolls && !stopping_ && queue_.empty(); ++i) {
            lock.unlock();
            nanosleep(&kInterval, nullptr);
            lock.lock();
          }
          polling_ = false;
          if (stopping_ || !queue_.empty()) break;
        }
        // Read under the lock: a push after it bumps the word, so the wait
        // below cannot miss it.
        const std::uint32_t seen = wake_word_.load(std::memory_order_acquire);
        ++sleeping_workers_;
        lock.unlock();
        wake_word_.wait(seen, std::memory_order_acquire);
        lock.lock();
        --sleeping_workers_;
      }
      if (stopping_ && queue_.empty()) {
        // Under the lock to the end: the pool may be destroyed once it is released.
        ++exited_workers_;
        workers_exited_.notify_all();
        return;
      }
      std::pop_heap(queue_.begin(), queue_.end(), runs_later);
      job = std::move(queue_.back().job);
      queue_.pop_back();
      running_.push_back(job.get());
      // Tasks queued while a worker polled woke nobody.
      wake_another = !queue_.empty() && sleeping_workers_ > 0 && !polling_;
    }
    if (wake_another) wake_workers(1);
    job->run();
    bool none_finishing = false;
    {
      std::lock_guard lock(queue_mutex_);
      running_.erase(std::find(running_.begin(), running_.end(), job.get()));
      // A parked job is counted again when it is queued again.
      if (job->at_shutdown == AtShutdown::finish) none_finishing = --finishing_ == 0;
    }
    // This worker has not exited, so the pool is still there.
    if (none_finishing) finishing_done_.notify_all();
    if (job->parked()) {
      detail::Job* raw = job.get();
      raw->park(std::move(job));
    }
  }
}

bool TaskPool::shutdown_within(std::chrono::nanoseconds limit) {
  stop();
  return join_within(limit);
}

void TaskPool::stop() {
  std::vector<Entry> dropped;
  {
    std::lock_guard lock(queue_mutex_);
    if (stopping_) return;
    stopping_ = true;
    std::vector<Entry> kept;
    for (Entry& entry : queue_)
      (entry.job->at_shutdown == AtShutdown::finish ? kept : dropped).push_back(std::move(entry));
    queue_ = std::move(kept);
    std::make_heap(queue_.begin(), queue_.end(), runs_later);
    for (detail::Job* job : running_)
      if (job->at_shutdown == AtShutdown::abandon) job->cancel();
  }
  wake_workers(INT32_MAX);
  for (Entry& entry : dropped) entry.job->skip();
}

bool TaskPool::wait_for_finishing(std::chrono::nanoseconds limit) {
  std::unique_lock lock(queue_mutex_);
  const auto done = [&] { return finishing_ == 0; };
  if (limit == std::chrono::nanoseconds::max()) {
    finishing_done_.wait(lock, done);
    return true;
  }
  return finishing_done_.wait_for(lock, limit, done);
}

bool TaskPool::join_within(std::chrono::nanoseconds limit) {
  if (workers_.empty()) {
    // Joined before, or left to tasks that did not end in time.
    std::lock_guard lock(queue_mutex_);
    return exited_workers_ == started_workers_;
  }
  bool all_exited;
  {
    std::unique_lock lock(queue_mutex_);
    const auto done = [&] { return exited_workers_ == started_workers_; };
    if (limit == std::chrono::nanoseconds::max()) {
      workers_exited_.wait(lock, done);
      all_exited = true;
    } else {
      all_exited = workers_exited_.wait_for(lock, limit, done);
    }
  }
  for (std::thread& worker : workers_) {
    if (all_exited)
      worker.join();
    else
      worker.detach();
  }
  workers_.clear();
  // Parked coroutines would otherwise be queued on a pool that is gone.
  std::vector<std::weak_ptr<detail::ParkedJob>> parked;
  {
    std::lock_guard lock(queue_mutex_);
    parked.swap(parked_);
  }
  for (auto& weak : parked) {
    if (auto waiter = weak.lock()) waiter->abandon();
  }
  return all_exited;
}

}  // namespace kd::app
