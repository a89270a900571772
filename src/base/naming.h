#pragma once
// The rules by which the agent names things on the local disk: this computer's name and
// label, the copies kept beside a file, free names, names never synced, and the cleaning of
// names that come from the service. Every count of characters here is a count of Unicode
// scalar values; every text is UTF-8, and invalid input is repaired, never refused.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "host/common/system.h"

namespace yavorn::naming {

inline constexpr std::size_t kLongestDeviceLabel = 40;
inline constexpr std::size_t kLongestCopyStem = 120;
// Linux refuses a name component longer than this many bytes.
inline constexpr std::size_t kLongestNameBytes = 255;
inline constexpr std::string_view kNoDeviceName = "this computer";
inline constexpr std::string_view kConflictedMarker = "conflicted copy";
inline constexpr std::string_view kEditedMarker = "edited";
inline constexpr std::string_view kConflictedCopyTemplate = "{} (conflicted copy on {} {}){}{}";
inline constexpr std::string_view kEditedCopyTemplate = "{} (edited on {} {}){}{}";
inline constexpr std::string_view kCounterTemplate = " ({})";
inline constexpr std::string_view kFreeNameTemplate = "{} ({}){}";
inline constexpr const char* kDeviceNameVariables[] = {"COMPUTERNAME", "HOSTNAME"};
// Names never synced, compared after full Unicode lower-casing.
inline constexpr std::string_view kIgnoredNames[] = {".ds_store", "thumbs.db", "desktop.ini"};
inline constexpr std::string_view kIgnoredPrefixes[] = {"~$", ".~lock."};
inline constexpr std::string_view kIgnoredSuffixes[] = {".dwl", ".dwl2", ".bak", ".tmp",
                                                        ".yavorn-partial"};

// The name of this computer: the computer name the host supplies (`COMPUTERNAME`, else the
// host name), else `HOSTNAME` when set and valid UTF-8, else "this computer".
std::string device_name();
// The same with the environment and the host-name source given, for tests.
std::string device_name(const host::EnvLookup& env, const host::HostNameSource& host_name);

// A device name cleaned for use inside copy names: no forbidden characters or parentheses,
// runs of white space made single blanks, at most 40 characters; "this computer" when nothing
// is left.
std::string device_label(std::string_view name);

// Each character Windows forbids in names, and each control character or blank (U+0000 to
// U+0020), becomes one blank; the result has as many characters as the input.
std::string sanitize_name(std::string_view text);
// As sanitize_name, and both parentheses too.
std::string sanitize_label(std::string_view text);
// The words of valid UTF-8 `cleaned` (split at Unicode white space) joined by one blank each,
// with none at either end.
std::string join_words(std::string_view cleaned);

struct SplitName {
  std::string stem;
  std::string extension;  // empty, or the last dot and what follows it
};

// Splits at the last dot unless it is the first or the last character: "report.final.docx"
// gives "report.final" and ".docx"; ".hidden" and "notes." have no extension.
SplitName split_extension(std::string_view name);

// The first 120 characters of a stem.
std::string truncate_stem(std::string_view stem);

// The stem without one earlier "({word} on ...)" marker, and without the counter after it,
// so that a copy of a copy carries one marker only.
std::string strip_marker(std::string_view stem, std::string_view word);

// The names of the copies kept beside a file. Attempt 0 has no counter; attempt k > 0 has
// " (k+1)". The stem is shortened further when the whole name would not fit in 255 bytes;
// the extension is never cut.
std::string conflicted_copy_name(std::string_view name, std::string_view label,
                                 std::string_view date, std::uint32_t attempt);
std::string edited_copy_name(std::string_view name, std::string_view label, std::string_view date,
                             std::uint32_t attempt);

// A name component that is never synced (editor locks, temporary files, shell files).
bool is_ignored_name(std::string_view name);

// A name Linux editors and desktop tools give their own short-lived files: vim's swap files
// (".name.swp" to ".name.swa" and ".name.swx"), emacs's auto-saves ("#name#") and lock links
// (".#name"), "name~" backups, and GLib's ".goutputstream-" files. Only local changes are
// judged by it: a service document with such a name is still projected, which is why it is
// not part of is_ignored_name. Compared exactly, as the tools write them.
bool is_local_temporary(std::string_view name);

// The characters the service does not take in a name, though Linux allows them.
inline constexpr std::string_view kRefusedNameCharacters = ":\\*?";
// The first of those characters in `text`, if any.
std::optional<char> refused_character(std::string_view text);

// The path itself when nothing exists there (links are not followed, so a dangling link
// counts as existing), else the first free "{stem} ({n}){extension}" beside it, n from 2. The
// stem is shortened where the numbered name would not fit in 255 bytes.
std::filesystem::path free_name(const std::filesystem::path& path);

}  // namespace yavorn::naming
