// The process logger: one line per call, to standard error or to the hub.
#include "logs/logs.h"
#include "logs/names.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <utility>

namespace logs {

namespace {

struct Output {
  std::mutex mu;
  std::shared_ptr<Hub> hub;
};

// output is never destroyed, so lines logged while the process exits (by
// threads still running, or by static destructors) still find it.
Output& output() {
  static Output* o = new Output;
  return *o;
}

std::shared_ptr<Hub> currentHub() {
  Output& o = output();
  std::lock_guard lk(o.mu);
  return o.hub;
}

}  // namespace

void SetOutput(std::shared_ptr<Hub> hub) {
  Output& o = output();
  std::unique_lock lk(o.mu);
  std::shared_ptr<Hub> old = std::exchange(o.hub, std::move(hub));
  lk.unlock();  // dropping the last reference closes the old hub, outside the lock
}

void Log(std::string_view message) {
  std::string line = FormatLine(Clock::now(), message);
  if (std::shared_ptr<Hub> hub = currentHub()) {
    hub->Write(line);
  } else {
    (void)writeAll(STDERR_FILENO, cleanLine(std::move(line)));
  }
}

std::string Field(std::string_view text, std::size_t limit) {
  std::shared_ptr<Hub> hub = currentHub();
  return hub ? Clean(hub->Redact(text), limit) : Clean(text, limit);
}

void Printf(const char* format, ...) {
  char small[512];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (n < 0) return;
  if (static_cast<std::size_t>(n) < sizeof small) {
    Log({small, static_cast<std::size_t>(n)});
    return;
  }
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  va_start(args, format);
  std::vsnprintf(big.data(), big.size(), format, args);
  va_end(args);
  big.pop_back();
  Log(big);
}

}  // namespace logs
