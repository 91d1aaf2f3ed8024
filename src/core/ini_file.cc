#include "core/ini_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

namespace zelt {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// The name of a "[name]" line, or false when the line is no section header.
bool SectionName(std::string_view line, std::string_view* name) {
  line = Trim(line);
  if (line.empty() || line.front() != '[') return false;
  const size_t close = line.find(']');
  *name = Trim(line.substr(1, close == std::string_view::npos ? line.size() - 1 : close - 1));
  return true;
}

// The key of a "key=value" line, or false when the line holds no "=".
bool KeyName(std::string_view line, std::string_view* key) {
  const size_t equals = line.find('=');
  if (equals == std::string_view::npos) return false;
  *key = Trim(line.substr(0, equals));
  return true;
}

// Reads the whole file; false when it cannot be opened or read.
bool ReadFile(const std::string& path, std::string* contents) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  contents->clear();
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    contents->append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

std::vector<std::string> SplitLines(const std::string& contents) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < contents.size()) {
    size_t end = contents.find('\n', start);
    if (end == std::string::npos) end = contents.size();
    size_t stop = end;
    if (stop > start && contents[stop - 1] == '\r') --stop;
    lines.emplace_back(contents, start, stop - start);
    start = end + 1;
  }
  return lines;
}

bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Replaces the file at `path` by `contents` through a temporary file and a
// rename, keeping the old file's mode and owner.
bool ReplaceFile(const std::string& path, const std::string& contents) {
  struct stat old_stat {};
  const bool existed = ::stat(path.c_str(), &old_stat) == 0;
  const std::string directory = DirectoryOf(path);
  const size_t slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string temp = directory + "/." + base + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return false;
  bool ok = WriteAll(fd, contents);
  if (ok) {
    if (existed) {
      ok = ::fchmod(fd, old_stat.st_mode & 07777) == 0;
      // Only root can give a file away; as the owner, the file stays ours
      // anyway, so a refused chown changes nothing that matters.
      if (ok && ::fchown(fd, old_stat.st_uid, old_stat.st_gid) != 0 && errno != EPERM) ok = false;
    } else {
      ok = ::fchmod(fd, 0600) == 0;
    }
  }
  if (ok) ok = ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  // The rename itself reaches the disk with the directory.
  const int dir_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return true;
}

}  // namespace

std::string ProfileRead(const std::string& path, std::string_view section, std::string_view key) {
  return ProfileReadIfPresent(path, section, key).value_or(std::string());
}

std::optional<std::string> ProfileReadIfPresent(const std::string& path, std::string_view section,
                                                std::string_view key) {
  std::string contents;
  if (!ReadFile(path, &contents)) return std::nullopt;
  bool in_section = false;
  bool section_seen = false;
  for (const std::string& line : SplitLines(contents)) {
    std::string_view name;
    if (SectionName(line, &name)) {
      if (section_seen) return std::nullopt;  // only the first matching section counts
      in_section = EqualsNoCase(name, section);
      section_seen = in_section;
      continue;
    }
    std::string_view line_key;
    if (!in_section || !KeyName(line, &line_key) || !EqualsNoCase(line_key, key)) continue;
    std::string_view value = Trim(std::string_view(line).substr(line.find('=') + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    if (value.size() > kProfileValueLimit) value = value.substr(0, kProfileValueLimit);
    return std::string(value);
  }
  return std::nullopt;
}

bool ProfileWrite(const std::string& path, std::string_view section, std::string_view key,
                  std::string_view value) {
  std::string contents;
  if (!ReadFile(path, &contents) && errno != ENOENT) return false;
  std::vector<std::string> lines = SplitLines(contents);
  std::string new_line = std::string(key) + "=" + std::string(value);

  // Find the first matching section, its key, and its last non-blank line.
  size_t section_at = lines.size();
  size_t last_filled = 0;
  size_t key_at = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view name;
    if (SectionName(lines[i], &name)) {
      if (section_at != lines.size()) break;
      if (EqualsNoCase(name, section)) section_at = last_filled = i;
      continue;
    }
    if (section_at == lines.size()) continue;
    if (!Trim(lines[i]).empty()) last_filled = i;
    std::string_view line_key;
    if (KeyName(lines[i], &line_key) && EqualsNoCase(line_key, key)) {
      key_at = i;
      break;
    }
  }

  if (key_at != lines.size()) {
    lines[key_at] = std::move(new_line);
  } else if (section_at != lines.size()) {
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(last_filled) + 1, std::move(new_line));
  } else {
    lines.push_back("[" + std::string(section) + "]");
    lines.push_back(std::move(new_line));
  }

  std::string output;
  output.reserve(contents.size() + 64);
  for (const std::string& line : lines) {
    output += line;
    // A line whose own text ends in CR (it ended in CR CR LF) keeps CR LF:
    // with a bare LF the next read would take that CR for the line end and
    // the key would lose a byte it never asked to lose.
    output += !line.empty() && line.back() == '\r' ? "\r\n" : "\n";
  }
  return ReplaceFile(path, output);
}

}  // namespace zelt
