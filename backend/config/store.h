// Store owns the process's one current settings document and its file,
// config.json. Every reader gets its own copy (a Config copy is deep); every
// change goes through Update, which normalises, validates and writes the
// file before the change becomes current, counts a revision and then tells
// the subscribers.
//
//   std::optional<config::StoreError> err;
//   auto store = config::Store::Open(dataDir / "config.json", err);
//   if (!store) return fail("settings: " + err->message);
//   store->Subscribe([](config::Config old, config::Config now) { react(old, now); });
//   config::Config now;
//   err = store->Update([](config::Config& c) -> std::optional<config::StoreError> {
//     c.delay.seconds = 40;
//     return std::nullopt;
//   }, &now);
//
// Open takes a missing file as the defaults and a file that does not decode
// as the defaults too, after saving its bytes as "config.json.broken"; either
// way the normalised document is written back at once. Validation runs on
// updates only.
//
// Files are written whole and atomically: "<path>.tmp" (mode 0600) is
// written, flushed to disk and renamed over the path, so a crash at any
// point leaves either the old or the new file. Open and Update do this file
// work on the caller's thread; keep them off the network threads.
//
// Locks: the store's lock is innermost. Update runs fn, Normalize, Validate
// and the write under it, so updates are serialised and each starts from the
// one before; fn must not call the store. Subscribers run after the lock is
// released, on the thread that called Update, before Update returns, so the
// calls of two concurrent updates may come in either order: a subscriber
// that keeps the settings reads Get under its own lock rather than keep
// `now`. Since a subscriber may take the application lock, Update must not
// be called while holding any outer lock (with lock checks on, that aborts).
#pragma once

#include "config/config.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <vector>

namespace config {

// StoreError is why Open or Update changed nothing. Callers compare kind
// (and code or invalid), never message.
struct StoreError {
  enum class Kind : std::uint8_t {
    Read,     // Open could not read the file; code is the system's error
    Write,    // the file could not be written; code is the system's error
    Invalid,  // Validate refused the changed document; invalid says which rule
    Refused,  // the update function failed; code and message are its own
  };
  Kind kind = Kind::Refused;
  std::error_code code;
  Error invalid;
  // message is the text shown: "<op> <file>: <system text>" for Read and
  // Write, the validation message for Invalid.
  std::string message;

  // Refused is the error an update function returns to stop the update.
  static StoreError Refused(std::string message, std::error_code code = {}) {
    return StoreError{Kind::Refused, code, Error{}, std::move(message)};
  }
};

class Store {
 public:
  // UpdateFn changes its own copy of the document in place; an error it
  // returns ends the update and comes back from Update unchanged.
  using UpdateFn = std::function<std::optional<StoreError>(Config&)>;
  // Subscriber gets its own copies of the document before and after one
  // successful update.
  using Subscriber = std::function<void(Config old, Config now)>;

  // Open reads the file at path (see above) and writes it back. A read
  // error other than a missing file, and a write error, return nullptr with
  // err set.
  static std::unique_ptr<Store> Open(std::filesystem::path path, std::optional<StoreError>& err);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Get returns a copy of the current document.
  Config Get() const;

  // Update applies fn to a copy of the current document, normalises and
  // validates the result and writes the file; only then does the result
  // become current, the revision grow by one and the subscribers run. On
  // any error nothing changed: document, file, revision, no subscriber
  // call. When updated is given it receives a copy of the new document.
  std::optional<StoreError> Update(const UpdateFn& fn, Config* updated = nullptr);

  // Subscribe adds fn after the earlier subscribers; it is never removed.
  void Subscribe(Subscriber fn);

  // Rev is 0 after Open and grows by one with each successful update.
  std::uint64_t Rev() const;

  const std::filesystem::path& Path() const { return path_; }

 private:
  Store(std::filesystem::path path, Config cfg);

  const std::filesystem::path path_;
  mutable std::shared_mutex mu_;
  Config cfg_;  // always normalised
  std::uint64_t rev_ = 0;
  // Shared so that Update can take a snapshot of the list under the lock
  // without copying what the subscribers captured.
  std::vector<std::shared_ptr<const Subscriber>> subs_;
};

}  // namespace config
