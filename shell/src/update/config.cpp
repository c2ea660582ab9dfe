// The publisher's update server and key, as the build sets them.
#include "update/update.h"
#include "update_config.h"

#include <cstdlib>

namespace update {
namespace {

// A build with the test key (made at configure time, so it can install no
// real release) takes its update server from ZD_UPDATE_ENDPOINT when that
// is set, so that each test run serves its releases on a port of its own.
std::string_view endpoint() {
#if ZD_UPDATE_TEST_KEY
  if (const char* e = std::getenv("ZD_UPDATE_ENDPOINT"); e && *e) return e;
#endif
  return ZD_UPDATE_ENDPOINT;
}

}  // namespace

const std::string_view DefaultEndpoint = endpoint();
const std::string_view DefaultPublicKey = ZD_UPDATE_PUBKEY;
}  // namespace update
