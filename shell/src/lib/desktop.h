// The desktop facilities behind the page's folder and autostart commands,
// without GTK: which folder open_folder opens, and the autostart entry.
//
// open_folder's kinds: "logs" is data folder/logs, "data" the data folder,
// "path" the text of "path" (the error "missing path" without one); any
// other kind, capitals included, is "unknown folder". The folder is created
// with its parents and handed to xdg-open as an absolute path, so a text
// that starts with "-" reaches it as a path, never as an option.
//
//   auto dir = lib::FolderFor("logs", std::nullopt, backend::DataDir());
//
// Autostart is the desktop entry $XDG_CONFIG_HOME/autostart/ZentuDelay.desktop
// ($HOME/.config when XDG_CONFIG_HOME is unset, empty or not absolute):
// it starts the program with "--minimized" at login. It counts as on when
// the file is a desktop entry (its first group "[Desktop Entry]") with an
// Exec key and without Hidden=true. Launchers differ on the escapes of an
// Exec line (GLib's looks for the program before it reads "%%", dex reads
// no backslash), so a program whose path needs one is started through a
// link that needs none: $XDG_DATA_HOME/ZentuDelay/zentu_delay
// ($HOME/.local/share when unset, empty or not absolute). Errors are the
// system's error texts (strerror's).
//
// Downloads the page starts (log files, the support bundle) are saved as a
// browser saves them: into the user's download folder (XDG_DOWNLOAD_DIR of
// $XDG_CONFIG_HOME/user-dirs.dirs, else $HOME/Downloads) under their own
// name, numbered ("name (1).ext") when that exists; nothing is ever
// overwritten, and the name appears only once the file is whole.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace lib {

// FolderFor is the folder of an open_folder kind, absolute, or its error.
std::variant<std::filesystem::path, std::string> FolderFor(std::string_view kind,
                                                           const std::optional<std::string>& path,
                                                           const std::filesystem::path& dataDir);

// MakeFolder creates dir with every missing parent (an existing folder is
// fine): nothing, or the error text.
std::optional<std::string> MakeFolder(const std::filesystem::path& dir);

using Getenv = std::function<const char*(const char*)>;

// AutostartFile is where the entry lives, AutostartLink where the link to
// a program with an awkward path goes; none without a usable HOME.
std::optional<std::filesystem::path> AutostartFile(const Getenv& getenv);
std::optional<std::filesystem::path> AutostartLink(const Getenv& getenv);

// PlainForLaunchers: path is UTF-8 without control characters and without
// any of " ` $ \ %, so an Exec line holds it in quotes with no escape.
bool PlainForLaunchers(std::string_view path);

// ExecValue is the Exec key's value that runs program with --minimized:
// the path in double quotes with " ` $ \ escaped inside them and % doubled,
// then escaped again as a string value (\ doubled; newline, tab and
// carriage return as \n \t \r).
std::string ExecValue(std::string_view program);

// AutostartEntry is the whole file for program.
std::string AutostartEntry(std::string_view program);

// MaxAutostartBytes bounds what IsAutostartEntry reads; ours is ~150 bytes.
inline constexpr std::size_t MaxAutostartBytes = 64 * 1024;

// IsAutostartEntry tells whether text is a desktop entry that starts a
// program: a first group "[Desktop Entry]" holding an Exec key and no
// Hidden=true. Anything else (garbage, another group first) is false.
bool IsAutostartEntry(std::string_view text);

// GetAutostart reads file; never an error (a missing or unreadable file,
// or one larger than MaxAutostartBytes, is false).
bool GetAutostart(const std::filesystem::path& file);

// SetAutostart writes the entry for program atomically (its folder
// created), or removes it (a missing file or folder counts as removed):
// nothing, or the error text. A program that is not PlainForLaunchers is
// started through link (made anew, its folder created), when link is; the
// link goes when the entry goes or no longer needs it.
std::optional<std::string> SetAutostart(const std::filesystem::path& file, bool enabled, std::string_view program,
                                        const std::optional<std::filesystem::path>& link);

// DownloadDir is the user's download folder: XDG_DOWNLOAD_DIR of
// user-dirs.dirs in the configuration folder (a value "$HOME/…" or an
// absolute path; one that is HOME itself means none), else HOME/Downloads;
// none without a usable HOME.
std::optional<std::filesystem::path> DownloadDir(const Getenv& getenv);

// UserDir reads the value of key (such as "XDG_DOWNLOAD_DIR") from the
// text of a user-dirs.dirs file: the last line key="value", with "$HOME"
// at its start replaced by home and \ escapes read; none when absent or
// neither absolute nor "$HOME/…".
std::optional<std::filesystem::path> UserDir(std::string_view text, std::string_view key,
                                             const std::filesystem::path& home);

// DownloadName is a name a suggested one can be saved under in a folder:
// its last path part, control characters as "_", at most MaxDownloadName
// bytes (a short extension kept, the rest cut at a character's start), and
// "download" for an empty name, "." or "..", or one that would be hidden
// (a leading ".").
inline constexpr std::size_t MaxDownloadName = 200;
std::string DownloadName(std::string_view suggested);

// NumberedName is name with " (n)" before its extension ("log (2).txt";
// "bundle (1)" without one); n 0 is the name itself.
std::string NumberedName(std::string_view name, unsigned n);

// SaveDownload moves the finished file from into dir under name, numbered
// when the name is taken; it never replaces a file. The path it got, or
// the error text.
std::variant<std::filesystem::path, std::string> SaveDownload(const std::filesystem::path& from,
                                                              const std::filesystem::path& dir,
                                                              std::string_view name);

}  // namespace lib
