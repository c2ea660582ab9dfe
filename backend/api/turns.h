// Turns bounds how many requests do one kind of work at once: a request
// takes a turn before it starts and holds it until its answer is written,
// so what those requests cost (memory, the disk's time, threads of a pool)
// stays bounded however many clients ask at the same moment. A request that
// finds every turn taken waits for one, until its client leaves or its wait
// limit passes.
//
//   Turns::Turn turn = co_await r.FileTurns->Take(r.Gone, FileWorkWait);
//   if (!turn) co_return writeBusy(w);  // no turn came
//   ... the work; the answer's body stream keeps turn until it is sent
#pragma once

#include "common/signal.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>

namespace api {

class Turns : public std::enable_shared_from_this<Turns> {
 public:
  // Turn is a taken turn; it is given back when its last copy goes.
  using Turn = std::shared_ptr<void>;

  static std::shared_ptr<Turns> Make(std::size_t n);

 private:
  struct makeKey {};

 public:
  Turns(makeKey, std::size_t n);

  // Take gives a turn as soon as one is free, or none when gone fires (it
  // may be null) or limit passes first. Waiters on an io_context run by
  // several threads must run on a strand.
  boost::asio::awaitable<Turn> Take(common::SignalPtr gone, std::chrono::milliseconds limit);

 private:
  Turn takeLocked();
  void giveBack();

  std::mutex mu_;
  std::size_t free_;
  common::SignalPtr freed_;  // fires when a turn is given back, then replaced
};

}  // namespace api
