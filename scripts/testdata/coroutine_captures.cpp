// Cases for coroutine_check.pl: the lines marked "flagged" must be reported
// and no other. Not compiled.
awaitable<int> cases(Store& store, UpdateFn fn, std::vector<int> v, Config& now) {
  co_return co_await runBlocking(r, [&store, fn = std::move(fn), &now] { return store.Update(fn, &now); });  // flagged
  int a = co_await runOn(ex, [v]() { return v.size(); });  // flagged
  int b = co_await runOn(ex, [=] { return v.size(); });  // flagged
  int c = co_await co_spawn(  // flagged
      ex, [s = std::string("x")]() -> awaitable<int> { co_return s.size(); },
      use_awaitable);
  int d = co_await runOn(ex, [&v, this] { return v.size() + v[0]; });
  int e = co_await read(buf[v[0]], "[x] { }");
  auto later = [v] { return v.size(); };
  int f = co_await runOn(ex, std::move(later));
  int g = co_await runOn(ex, [&] { return [v]() { return v; }; });  // flagged
  // co_await runOn(ex, [v] {});
  co_return a + b + c + d + e + f + g;
}
