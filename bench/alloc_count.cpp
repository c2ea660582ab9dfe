// alloc_count: a preloaded library that counts a process's heap
// allocations (malloc, calloc, realloc, the aligned forms and so operator
// new) into an 8-byte counter in the file named by ZD_ALLOC_COUNTER, so that
// a benchmark can read another process's count while it runs:
//
//   LD_PRELOAD=libzd_alloc_count.so ZD_ALLOC_COUNTER=/tmp/x/probe.count relay_probe ...
//
// The counter is a shared mapping of that file; without the variable the
// library only forwards to the C library.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
}

namespace {

std::atomic<std::uint64_t> early{0};
std::atomic<std::uint64_t>* counter = &early;

void count() { counter->fetch_add(1, std::memory_order_relaxed); }

__attribute__((constructor)) void mapCounter() {
  const char* path = std::getenv("ZD_ALLOC_COUNTER");
  if (!path) return;
  int fd = ::open(path, O_RDWR | O_CREAT, 0644);
  if (fd < 0) return;
  void* p = MAP_FAILED;
  if (::ftruncate(fd, sizeof(std::uint64_t)) == 0)
    p = ::mmap(nullptr, sizeof(std::uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (p != MAP_FAILED) counter = static_cast<std::atomic<std::uint64_t>*>(p);
}

}  // namespace

extern "C" {

void* malloc(std::size_t n) {
  count();
  return __libc_malloc(n);
}
void* calloc(std::size_t k, std::size_t n) {
  count();
  return __libc_calloc(k, n);
}
void* realloc(void* p, std::size_t n) {
  count();
  return __libc_realloc(p, n);
}
void* memalign(std::size_t a, std::size_t n) {
  count();
  return __libc_memalign(a, n);
}
void* aligned_alloc(std::size_t a, std::size_t n) { return memalign(a, n); }
int posix_memalign(void** out, std::size_t a, std::size_t n) {
  void* p = memalign(a, n);
  if (!p) return 12;  // ENOMEM
  *out = p;
  return 0;
}

}  // extern "C"
