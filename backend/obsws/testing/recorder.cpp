// PublishRecorder, an RTMP input for tests that records what arrives, and
// ReadLine.
#include "obsws/testing/fake_obs.h"

#include "common/testing/slowdown.h"
#include "relay/ingest.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <poll.h>
#include <unistd.h>

#include <thread>

namespace obsws::testing {

namespace asio = boost::asio;

struct PublishRecorder::impl {
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::thread thread;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<Publish> pubs;
  std::unique_ptr<relay::IngestServer> srv;

  void change(const std::function<void()>& f) {
    std::lock_guard lk(mu);
    f();
    cv.notify_all();
  }

  asio::awaitable<void> onPublish(relay::PublishRequest req) {
    std::size_t n;
    {
      std::lock_guard lk(mu);
      n = pubs.size();
      pubs.push_back({req.App, req.Key, 0, false});
      cv.notify_all();
    }
    if (!co_await req.Accept()) {
      rtmp::Message tag;
      while (!co_await req.Conn->ReadTag(tag)) change([&] { ++pubs[n].Tags; });
    }
    change([&] { pubs[n].Ended = true; });
  }
};

PublishRecorder::PublishRecorder() : impl_(std::make_unique<impl>()) {}

PublishRecorder::~PublishRecorder() {
  if (impl_->srv) asio::post(impl_->ioc, [i = impl_.get()] { i->srv->Close(); });
  impl_->work.reset();
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

bool PublishRecorder::Start() {
  impl_->srv = std::make_unique<relay::IngestServer>(
      impl_->ioc.get_executor(), "127.0.0.1:0",
      [i = impl_.get()](relay::PublishRequest req) { return i->onPublish(std::move(req)); });
  if (impl_->srv->Listen()) return false;
  asio::co_spawn(impl_->ioc, impl_->srv->Serve(), asio::detached);
  impl_->thread = std::thread([i = impl_.get()] { i->ioc.run(); });
  return true;
}

int PublishRecorder::Port() const { return impl_->srv ? impl_->srv->Port() : 0; }

std::string PublishRecorder::Server(const std::string& app) const {
  return "rtmp://127.0.0.1:" + std::to_string(Port()) + "/" + app;
}

std::vector<PublishRecorder::Publish> PublishRecorder::Publishes() const {
  std::lock_guard lk(impl_->mu);
  return impl_->pubs;
}

bool PublishRecorder::WaitFor(const std::function<bool(const std::vector<Publish>&)>& pred,
                              std::chrono::milliseconds limit) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, common::testing::Scaled(limit), [&] { return pred(impl_->pubs); });
}

std::string ReadLine(int fd, std::chrono::milliseconds limit) {
  std::string line;
  const auto end = std::chrono::steady_clock::now() + common::testing::Scaled(limit);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[64];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  return line.substr(0, line.find('\n'));
}

}  // namespace obsws::testing
