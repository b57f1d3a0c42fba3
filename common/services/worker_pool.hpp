// The worker pool behind the RPC listeners of a program: a thread manager
// of the RPC library without a fixed size. A connection handed to add runs
// on an idle worker when there is one, else on a new worker; a worker that
// has waited 90 seconds (on the process clock) without work retires, and
// one beyond the first kept_workers already after 5 seconds, so that what a
// crowd of connections took (its workers' stacks, the memory their
// connections used) goes back soon after the crowd. A retiring worker joins
// those that retired before it, and the one that leaves kept_workers or
// fewer gives the freed memory of the process back to the system.
//
// A connection for which no thread can be made is dropped (and so closed)
// and logged; the listener goes on.
//
// All listeners share one pool. The library calls stop when one serve loop
// ends; that must not starve the other listeners, so stop does
// nothing: the pool ends at shutdown only. shutdown sets the stopping flag,
// wakes the idle workers and waits for every worker to end.
#pragma once
#include <thrift/concurrency/ThreadManager.h>
#include <thrift/server/TThreadPoolServer.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace cloud::quill {

class worker_pool : public virtual apache::thrift::concurrency::ThreadManager {
 public:
  using Runnable = apache::thrift::concurrency::Runnable;
  using ThreadFactory = apache::thrift::concurrency::ThreadFactory;

  // The unit of work kept in the queue.
  class task : public Runnable {
   public:
    enum class state { waiting, executing, timed_out, complete };
    task(std::shared_ptr<Runnable> work, std::int64_t expiry) : expiry(expiry), work_(std::move(work)) {}
    void run() override;

    state current = state::waiting;
    // Milliseconds of the process clock's tick count; 0: never expires.
    const std::int64_t expiry;

   private:
    std::shared_ptr<Runnable> work_;
  };

  static constexpr size_t kept_workers = 16;
  explicit worker_pool(std::uint64_t idle_ms = 90'000, std::uint64_t excess_idle_ms = 5'000);
  ~worker_pool() override;

  void start() override {}
  // Called by a listener whose serve loop ended: ignored until shutdown.
  void stop() override;
  // Stops the pool for good: queued tasks are dropped, running ones finish.
  void shutdown();
  STATE state() const override { return STARTED; }
  std::shared_ptr<ThreadFactory> threadFactory() const override { return {}; }
  void threadFactory(std::shared_ptr<ThreadFactory>) override {}
  void addWorker(size_t = 1) override {}
  void removeWorker(size_t = 1) override {}
  size_t idleWorkerCount() const override;
  size_t workerCount() const override;
  size_t pendingTaskCount() const override;
  size_t totalTaskCount() const override;
  size_t pendingTaskCountMax() const override { return 0; }
  size_t expiredTaskCount() const override { return 0; }
  // timeout is ignored; expiration (milliseconds, 0: none) drops a task that
  // waited longer in the queue.
  void add(std::shared_ptr<Runnable> work, int64_t timeout = 0, int64_t expiration = 0) override;
  void remove(std::shared_ptr<Runnable>) override {}
  std::shared_ptr<Runnable> removeNextPending() override { return {}; }
  void removeExpiredTasks() override {}
  void setExpireCallback(ExpireCallback) override {}

  // Live worker threads (tests).
  size_t thread_count() const;
  // Called before a connection of a pooled listener is deleted: returns once
  // no worker is giving up its reference to a connection.
  void connection_ended();

 protected:
  // Starts a worker; throws std::system_error when the system has no thread
  // to give. add then closes the connection instead of queueing it.
  virtual std::thread make_thread(std::function<void()> body);

 private:
  void worker_loop();
  void reap_retired();

  mutable std::mutex lock_;
  // Held while a worker gives up its reference to a connection (recursive:
  // the last reference deletes the connection on that same thread).
  std::recursive_mutex handoff_lock_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<task>> queue_;
  std::map<std::thread::id, std::thread> threads_;
  std::deque<std::thread> retired_;
  bool stopping_ = false;
  int busy_ = 0;
  const std::uint64_t idle_ms_;
  const std::uint64_t excess_idle_ms_;
};

// A listener whose connections run on a worker pool. A connection's object
// is deleted by whichever thread gives up the last reference to it: the
// worker that ran it, or this listener's thread inside the RPC library,
// whose reference count the thread sanitizer does not see. Before the
// deletion the listener waits for the pool's hand-off lock, so that the run
// and the worker's release come before it in a way that both the program
// and the sanitizer see.
class pooled_server : public apache::thrift::server::TThreadPoolServer {
 public:
  using TThreadPoolServer::TThreadPoolServer;

 protected:
  void onClientDisconnected(apache::thrift::server::TConnectedClient* client) override;
};

}  // namespace cloud::quill
