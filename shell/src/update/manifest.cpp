// The release manifest and the answer of a check.
#include "update/update.h"

#include "common/json.h"

namespace update {
namespace {

using json = nlohmann::ordered_json;

// member is obj's member key, the last of repeated keys winning.
const json* member(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const json* found = nullptr;
  for (const auto& [k, v] : obj.items())
    if (k == key) found = &v;
  return found;
}

const std::string* text(const json& obj, std::string_view key) {
  const json* v = member(obj, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

}  // namespace

std::optional<Release> ParseManifest(std::string_view body, std::string& err) {
  const std::string invalid = "the update server sent no valid release JSON";
  if (body.size() > MaxManifestBytes) {
    err = invalid + ": larger than 1 MiB";
    return std::nullopt;
  }
  json doc;
  if (auto e = common::ParseJSON(body, doc); e || !doc.is_object()) {
    err = invalid + ": not a JSON object";
    return std::nullopt;
  }
  Release r;
  const std::string* version = text(doc, "version");
  if (!version) {
    err = invalid + ": no version";
    return std::nullopt;
  }
  auto semver = ParseSemVer(*version);
  if (!semver) {
    err = invalid + ": the version is not a semantic version";
    return std::nullopt;
  }
  r.version = *version;
  r.semver = std::move(*semver);
  const json* platforms = member(doc, "platforms");
  if (!platforms || !platforms->is_object()) {
    err = invalid + ": no platforms";
    return std::nullopt;
  }
  const json* entry = member(*platforms, Platform);
  const std::string* url = entry ? text(*entry, "url") : nullptr;
  const std::string* sig = entry ? text(*entry, "signature") : nullptr;
  if (!url || !sig) {
    err = "the release has no package for " + std::string(Platform);
    return std::nullopt;
  }
  r.url = *url;
  r.signature = *sig;
  r.manifest = std::move(doc);
  return r;
}

bool Required(const json& manifest, std::string_view running) {
  const std::string* min = text(manifest, "minVersion");
  if (!min) return false;
  const auto want = CompareVersions(*min);
  const auto cur = CompareVersions(running);
  return want && cur && *cur < *want;
}

json UpdateInfo(const Release& r, std::string_view running) {
  const std::string* notes = text(r.manifest, "notes");
  const std::string* date = text(r.manifest, "pub_date");
  json info = json::object();
  info["version"] = r.version;
  info["currentVersion"] = std::string(running);
  info["notes"] = notes ? json(*notes) : json(nullptr);
  info["date"] = date && IsRFC3339(*date) ? json(*date) : json(nullptr);
  info["required"] = Required(r.manifest, running);
  return info;
}

}  // namespace update
