// PrintJSONLine: the probe programs' output, one JSON object per line,
// flushed at once, whole lines even from several threads. Header-only.
#pragma once

#include "common/json.h"

#include <iostream>
#include <mutex>
#include <string>

namespace relay::testing {

inline void PrintJSONLine(const nlohmann::ordered_json& j) {
  static std::mutex mu;
  std::string line = common::WriteJSON(j, -1);
  std::lock_guard lk(mu);
  std::cout << line << '\n' << std::flush;
}

}  // namespace relay::testing
