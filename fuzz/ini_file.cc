// The settings file layer on arbitrary file contents: reading never fails,
// and a write followed by a read gives back what was written, leaves every
// other key of the file as it read before, and leaves no temporary file.

#include "core/ini_file.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace {

const std::string& Directory() {
  static const std::string directory = [] {
    // Memory-backed where there is one: every write syncs the file.
    char pattern[] = "/dev/shm/zelt-fuzz-ini-XXXXXX";
    if (::mkdtemp(pattern) != nullptr) return std::string(pattern);
    std::memcpy(pattern, "/tmp/zelt-fuzz-ini-XXXXXX", sizeof "/tmp/zelt-fuzz-ini-XXXXXX");
    if (::mkdtemp(pattern) == nullptr) std::abort();
    return std::string(pattern);
  }();
  return directory;
}

// A value the writer can store and the reader give back unchanged: no line
// breaks, no blanks at its ends, no enclosing quotes, within the read limit.
bool RoundTrips(std::string_view value) {
  if (value.size() > zelt::kProfileValueLimit) return false;
  if (value.find_first_of("\r\n") != std::string_view::npos) return false;
  if (!value.empty() && (value.front() == ' ' || value.front() == '\t' || value.back() == ' ' ||
                         value.back() == '\t')) {
    return false;
  }
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The input is a file; its first line, when it has the form
  // "section|key|value", says what to write.
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string path = Directory() + "/Zelt.Ini";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << input;

  const size_t line_end = input.find('\n');
  const std::string command = input.substr(0, line_end);
  const size_t bar1 = command.find('|');
  const size_t bar2 = bar1 == std::string::npos ? bar1 : command.find('|', bar1 + 1);
  const std::string section = "Options", other = "General";
  (void)zelt::ProfileRead(path, section, "Port");
  if (bar2 == std::string::npos) return 0;
  const std::string key = command.substr(0, bar1);
  const std::string value = command.substr(bar2 + 1);
  // Names the reader cannot find again are not worth writing.
  if (key.empty() || key.find_first_of("=[]\r\n \t") != std::string::npos || !RoundTrips(value)) {
    return 0;
  }
  const std::string before_other = zelt::ProfileRead(path, other, "Keep");
  if (!zelt::ProfileWrite(path, section, key, value)) std::abort();
  if (zelt::ProfileRead(path, section, key) != value) std::abort();
  if (zelt::ProfileRead(path, other, "Keep") != before_other) std::abort();
  for (const auto& entry : std::filesystem::directory_iterator(Directory())) {
    if (entry.path().filename() != "Zelt.Ini") std::abort();
  }
  return 0;
}
