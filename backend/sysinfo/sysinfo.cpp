#include "sysinfo/sysinfo.h"

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace sysinfo {

namespace {

// Nice value for "above normal".
constexpr int aboveNormal = -5;
// TCP state of a listening socket in /proc/net/tcp*.
constexpr std::string_view listenState = "0A";

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool isNumber(const char* s) {
  if (!*s) return false;
  for (; *s; ++s) {
    if (!std::isdigit(static_cast<unsigned char>(*s))) return false;
  }
  return true;
}

// forEachNumber calls fn with every numeric entry name of a /proc folder
// until fn returns true.
template <typename Fn>
bool forEachNumber(const std::string& dir, Fn fn) {
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  bool hit = false;
  while (dirent* e = readdir(d)) {
    if (isNumber(e->d_name) && fn(e->d_name)) {
      hit = true;
      break;
    }
  }
  closedir(d);
  return hit;
}

std::string readLink(const std::string& path) {
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  if (n <= 0) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

// listenerInode finds the socket inode of a listener on port in one of the
// /proc/net/tcp tables.
std::optional<std::string> listenerInode(const char* table, std::uint16_t port) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    if (!(row >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
    if (state != listenState) continue;
    auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port && inode != "0") return inode;
  }
  return std::nullopt;
}

// pidOfInode finds the process holding a descriptor of the socket.
std::optional<int> pidOfInode(const std::string& inode) {
  const std::string want = "socket:[" + inode + "]";
  int found = 0;
  forEachNumber("/proc", [&](const char* pid) {
    const std::string fds = std::string("/proc/") + pid + "/fd";
    return forEachNumber(fds, [&](const char* fd) {
      if (readLink(fds + "/" + fd) != want) return false;
      found = std::atoi(pid);
      return true;
    });
  });
  if (found == 0) return std::nullopt;
  return found;
}

// exeName is the base name of a process's executable, empty when unreadable.
std::string exeName(int pid) {
  std::string path = readLink("/proc/" + std::to_string(pid) + "/exe");
  constexpr std::string_view deleted = " (deleted)";
  if (path.size() >= deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
    path.resize(path.size() - deleted.size());
  }
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// procState is the state letter of /proc/<pid>/stat, or 0.
char procState(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat;
  std::getline(in, stat);
  auto paren = stat.rfind(')');  // the command name may hold blanks and parentheses
  if (paren == std::string::npos || paren + 2 >= stat.size()) return 0;
  return stat[paren + 2];
}

bool nameMatches(const std::string& process, const std::vector<std::string>& wanted) {
  const std::string p = lower(process);
  for (const auto& w : wanted) {
    const std::string l = lower(w);
    if (p == l) return true;
    if (l.size() > 4 && l.ends_with(".exe") && p == l.substr(0, l.size() - 4)) return true;
  }
  return false;
}

struct Friendly {
  std::vector<std::string> prefixes;
  std::string display;
};

const std::vector<Friendly>& friendlyTable() {
  static const std::vector<Friendly> table = [] {
    std::vector<Friendly> t;
#ifdef ZD_OTHER_DELAY_PROGRAM
    // Another stream-delay program, named at build time: its name written
    // as one word or with a hyphen between its two words.
    const std::string other = ZD_OTHER_DELAY_PROGRAM;
    if (auto blank = other.find(' '); blank != std::string::npos) {
      const std::string a = lower(other.substr(0, blank)), b = lower(other.substr(blank + 1));
      t.push_back({{a + b, a + "-" + b}, other});
    }
#endif
    t.push_back({{"zentudelay", "zentu-delay"}, "ZentuDelay"});
    t.push_back({{"obs64", "obs32"}, "OBS Studio"});
    t.push_back({{"nginx"}, "nginx"});
    t.push_back({{"mediamtx", "rtsp-simple-server"}, "MediaMTX"});
    t.push_back({{"streamlabs", "slobs"}, "Streamlabs"});
    return t;
  }();
  return table;
}

}  // namespace

nlohmann::ordered_json ToJson(const PortOwner& o) {
  return {{"pid", o.PID}, {"process", o.Process}, {"self", o.Self}};
}

std::optional<PortOwner> FindPortOwner(std::uint16_t port) {
  auto inode = listenerInode("/proc/net/tcp", port);
  if (!inode) inode = listenerInode("/proc/net/tcp6", port);
  if (!inode) return std::nullopt;
  auto pid = pidOfInode(*inode);
  if (!pid) return std::nullopt;
  return PortOwner{*pid, exeName(*pid), *pid == getpid()};
}

std::string FriendlyName(std::string_view process) {
  const std::string l = lower(process);
  for (const auto& row : friendlyTable()) {
    for (const auto& p : row.prefixes) {
      if (l.starts_with(p)) return row.display;
    }
  }
  return std::string(process);
}

std::error_code RaisePriority() {
  std::error_code first;
  forEachNumber("/proc/self/task", [&](const char* tid) {
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(std::atoi(tid)), aboveNormal) != 0 && !first) {
      first = std::error_code(errno, std::system_category());
    }
    return false;
  });
  return first;
}

bool ProcessRunning(const std::vector<std::string>& names) {
  return forEachNumber("/proc", [&](const char* pid) {
    const char state = procState(pid);
    if (state == 0 || state == 'Z' || state == 'X') return false;
    std::string name = exeName(std::atoi(pid));
    if (name.empty()) {
      std::ifstream comm(std::string("/proc/") + pid + "/comm");
      std::getline(comm, name);
    }
    return !name.empty() && nameMatches(name, names);
  });
}

bool ProcessAlive(int pid) {
  if (pid <= 0 || kill(pid, 0) != 0) return false;
  const char state = procState(std::to_string(pid));
  return state != 0 && state != 'Z' && state != 'X';
}

}  // namespace sysinfo
