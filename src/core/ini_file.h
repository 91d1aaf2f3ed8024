#pragma once
// The INI profile-file service: read or write one key of one section of a
// file, opening and closing the file for every single call. Nothing is kept
// in memory between calls, so a file edited by hand is seen by the next read.
//
// Reading: section and key names match without regard to ASCII letter case;
// the first matching section and the first matching key in it win; CR LF and
// LF line ends are both accepted; blanks around a value are dropped, then one
// pair of enclosing single or double quotes; a value is cut to its first
// kProfileValueLimit bytes.
//
// Writing: an existing key's line is replaced in place, a new key goes after
// the last non-blank line of its section, a missing section is appended at
// the end of the file and a missing file is created (mode 0600, since it may
// hold a database password). The new contents are written to a temporary
// file in the same directory and renamed over the old one, so a crash or a
// full disk leaves either the old file or the new one, never a torn one. A
// rewrite keeps the file's mode and owner. Lines are written with LF (CR LF
// for a line whose own text ends in CR, so that every other key reads back
// as before).
//
// Not safe against a concurrent writer in another thread or process: the
// program writes its settings from the main thread only.

#include <optional>
#include <string>
#include <string_view>

namespace zelt {

inline constexpr size_t kProfileValueLimit = 2047;

// The value of `key` in `section` of the file at `path`; empty text when the
// file, the section or the key is missing. Never throws.
std::string ProfileRead(const std::string& path, std::string_view section, std::string_view key);

// As ProfileRead, but tells a key that is missing (nothing) from one whose
// value is empty.
std::optional<std::string> ProfileReadIfPresent(const std::string& path, std::string_view section,
                                                std::string_view key);

// Sets `key` in `section` to `value`. Returns false when the file system
// refuses (the old file is then left as it was, byte for byte). Never throws.
bool ProfileWrite(const std::string& path, std::string_view section, std::string_view key,
                  std::string_view value);

}  // namespace zelt
