// The publisher's update server and key, as the build sets them.
#include "update/update.h"
#include "update_config.h"

namespace update {
const std::string_view DefaultEndpoint = ZD_UPDATE_ENDPOINT;
const std::string_view DefaultPublicKey = ZD_UPDATE_PUBKEY;
}  // namespace update
