/*
 * Supplies the texts behind the clip errors, the JSON form of an Info and the dated file name. An
 * Error made from an Errc takes its text from the category's message, while one made from an
 * UnsupportedError puts the codec names in. The functions keep no state except the single category
 * object.
 */
#include "clip/clip.h"

#include <ctime>

namespace clip {

namespace {

class category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "clip"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::NoFootage: return "clip: no footage in the buffer";
      case Errc::Unsupported: return "clip: cannot pack this stream into mp4";
      case Errc::UnreadableVideoConfig: return "clip: unreadable video configuration";
      case Errc::NoTracks: return "clip: no tracks";
      case Errc::TooLarge: return "clip: too large for a 32-bit mp4";
      case Errc::MoovNotStable: return "clip: moov size not stable";
      case Errc::NoVideoConfig: return "clip: no video decoder configuration";
      case Errc::UnusableVideoSize: return "clip: unusable video size";
      case Errc::NoAudioConfig: return "clip: no audio decoder configuration";
      case Errc::UnknownSampleRate: return "clip: unknown audio sample rate";
    }
    return "clip: unknown error";
  }
};

}  // namespace

const boost::system::error_category& Category() {
  // Error codes are equal only when they share the same category object, so there is one. Being
  // local to the function, it is built on first use, in time for the header's inline constants
  // that call Category during static initialisation.
  static const category c;
  return c;
}

std::string UnsupportedError::Message() const {
  return "clip: cannot pack " + (Video.empty() ? std::string("unknown") : Video) + " video with " +
         (Audio.empty() ? std::string("none") : Audio) + " audio into mp4";
}

Error::Error(Errc e) : code_(e), text_(code_.message()) {}

// Members are initialised in the order they are declared, so the text is made from u before u is
// moved into unsupported_.
Error::Error(UnsupportedError u) : code_(Errc::Unsupported), text_(u.Message()), unsupported_(std::move(u)) {}

nlohmann::ordered_json ToJson(const Info& info) {
  return {{"path", info.Path},   {"durationMs", info.DurationMs}, {"bytes", info.Bytes},
          {"width", info.Width}, {"height", info.Height},         {"hasAudio", info.HasAudio}};
}

std::string Name(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  char name[64];
  std::strftime(name, sizeof name, "ZentuDelay_%Y-%m-%d_%H-%M-%S.mp4", &local);
  return name;
}

}  // namespace clip
