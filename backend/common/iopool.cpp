/*
 * Starts one thread per io_context, hands the contexts out in turn through an atomic counter, and
 * stops all of them before joining the first thread.
 */
#include "common/iopool.h"

#include <algorithm>

namespace common {

IOPool::IOPool(unsigned threads) {
  // Next takes a modulo by the context count, so it must not be zero.
  threads = std::max(threads, 1u);
  for (unsigned i = 0; i < threads; ++i) ctx_.push_back(std::make_unique<context>());
  for (auto& c : ctx_) threads_.emplace_back([io = &c->io] { io->run(); });
}

IOPool::~IOPool() { Stop(); }

boost::asio::any_io_executor IOPool::Next() {
  return ctx_[next_.fetch_add(1, std::memory_order_relaxed) % ctx_.size()]->io.get_executor();
}

void IOPool::Stop() {
  for (auto& c : ctx_) {
    c->work.reset();
    c->io.stop();
  }
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

}  // namespace common
