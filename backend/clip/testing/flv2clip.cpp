// flv2clip IN.flv OUT.mp4 SECONDS clips the last SECONDS of an FLV file as
// the core clips its buffer, and prints the clip's Info as JSON, or the
// error text on standard error (exit code 1).
#include "clip/testing/flv_clip.h"
#include "common/json.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: flv2clip IN.flv OUT.mp4 SECONDS\n");
    return 2;
  }
  char* end = nullptr;
  const long long seconds = std::strtoll(argv[3], &end, 10);
  if (*argv[3] == '\0' || *end != '\0' || seconds < 0) {
    std::fprintf(stderr, "flv2clip: SECONDS must be a whole number of seconds\n");
    return 2;
  }
  auto tags = rtmp::testing::ReadFLV(argv[1]);
  if (tags.empty()) {
    std::fprintf(stderr, "flv2clip: %s holds no FLV tags\n", argv[1]);
    return 1;
  }
  clip::Info info;
  if (clip::Error err = clip::testing::ClipTags(std::move(tags), argv[2], seconds, info)) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  std::printf("%s\n", common::WriteJSON(clip::ToJson(info), -1).c_str());
  return 0;
}
