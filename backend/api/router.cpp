#include "api/router.h"

#include "api/path.h"

#include <algorithm>
#include <set>
#include <tuple>

namespace api {
namespace {

std::vector<std::string_view> splitSegments(std::string_view path) {
  std::vector<std::string_view> segs;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::size_t i = 0;
  while (i <= path.size()) {
    auto j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    segs.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return segs;
}

bool isWildcard(std::string_view seg) { return seg.size() > 2 && seg.front() == '{' && seg.back() == '}'; }

bool methodAllows(std::string_view routeMethod, std::string_view method) {
  return routeMethod == method || (routeMethod == "GET" && method == "HEAD");
}

}  // namespace

void Router::Add(std::string method, std::string pattern, Handler h, std::size_t bodyLimit) {
  entry e;
  std::string_view p = pattern;
  if (p.size() >= 3 && p.substr(p.size() - 3) == "{$}") p.remove_suffix(3);  // root (or folder) only
  else if (p.back() == '/') e.subtree = true;
  for (auto seg : splitSegments(p)) e.segs.emplace_back(seg);
  if (e.subtree) e.segs.pop_back();  // the empty segment after the final slash
  e.route = Route{std::move(method), std::move(pattern), bodyLimit, std::move(h)};
  entries_.push_back(std::move(e));
}

bool Router::matches(const entry& e, std::string_view path, Match* out) const {
  auto segs = splitSegments(path);
  if (e.subtree ? segs.size() <= e.segs.size() : segs.size() != e.segs.size()) return false;
  for (std::size_t i = 0; i < e.segs.size(); ++i) {
    if (isWildcard(e.segs[i])) {
      if (segs[i].empty()) return false;
    } else if (e.segs[i] != segs[i]) {
      return false;
    }
  }
  if (out) {
    for (std::size_t i = 0; i < e.segs.size(); ++i)
      if (isWildcard(e.segs[i])) out->params[e.segs[i].substr(1, e.segs[i].size() - 2)] = std::string(segs[i]);
  }
  return true;
}

Match Router::Find(std::string_view method, std::string_view path, std::string_view rawQuery) const {
  Match m;
  std::string clean = cleanPath(path);
  if (clean != path) {
    m.kind = Match::Redirect;
    m.location = withQuery(escapePath(clean), rawQuery);
    return m;
  }
  // Specificity: whole matches before subtrees, then longer, then more
  // literal segments.
  auto rank = [](const entry& e) {
    auto literal = std::count_if(e.segs.begin(), e.segs.end(), [](const std::string& s) { return !isWildcard(s); });
    return std::make_tuple(!e.subtree, e.segs.size(), literal);
  };
  const entry* best = nullptr;
  std::set<std::string> allowed;
  for (const auto& e : entries_) {
    if (!matches(e, path, nullptr)) continue;
    if (!methodAllows(e.route.method, method)) {
      allowed.insert(e.route.method);
      if (e.route.method == "GET") allowed.insert("HEAD");
      continue;
    }
    if (!best || rank(e) > rank(*best)) best = &e;
  }
  if (best) {
    m.kind = Match::Found;
    m.route = &best->route;
    matches(*best, path, &m);
    return m;
  }
  if (!allowed.empty()) {
    m.kind = Match::MethodNotAllowed;
    for (const auto& a : allowed) m.allow += (m.allow.empty() ? "" : ", ") + a;
    return m;
  }
  // "/app" names the folder "/app/".
  if (path.empty() || path.back() != '/') {
    std::string folder = std::string(path) + "/";
    for (const auto& e : entries_) {
      if (e.subtree && methodAllows(e.route.method, method) && matches(e, folder, nullptr) &&
          splitSegments(folder).size() == e.segs.size() + 1) {
        m.kind = Match::Redirect;
        m.location = withQuery(escapePath(folder), rawQuery);
        return m;
      }
    }
  }
  return m;
}

}  // namespace api
