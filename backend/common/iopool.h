// IOPool: io_contexts each run by one thread of its own.
//
// Work pinned to one of them always runs on that thread, in order. A
// connection and the tasks that serve it, pinned together, wake each other
// with a plain queue push: no other thread is woken, no strand is needed
// and Asio's scheduler lock is never contended. Stream connections are
// spread over the pool one after another.
//
//   common::IOPool pool(2);
//   auto ex = pool.Next();                     // pin a connection here
//   co_spawn(ex, serve(conn), detached);       // ...and its tasks with it
//   pool.Stop();                               // or at destruction
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace common {

class IOPool {
 public:
  // threads is clamped to at least 1.
  explicit IOPool(unsigned threads);
  ~IOPool();
  IOPool(const IOPool&) = delete;
  IOPool& operator=(const IOPool&) = delete;

  // Next returns the executor of the next io_context, round robin.
  boost::asio::any_io_executor Next();
  std::size_t Size() const { return ctx_.size(); }

  // Stop ends every io_context's run and joins the threads; pending work
  // is dropped. Idempotent; not from one of the pool's own threads.
  void Stop();

 private:
  struct context {
    context() : io(1), work(io.get_executor()) {}
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  };
  std::vector<std::unique_ptr<context>> ctx_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace common
