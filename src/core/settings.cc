/*
 * Reads and writes single keys of the settings file and turns them into typed values, several of
 * them straight into ServerState. The directory is worked out from the environment on each call.
 * Each typed reader parses the stored text and, when it is unusable, writes its default back
 * through WriteSetting, which creates the directory first and throws SettingsError when either
 * step fails.
 */
#include "core/settings.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "core/date_time.h"
#include "core/error.h"
#include "core/ini_file.h"
#include "core/int_conv.h"
#include "core/server_state.h"

namespace zelt {
namespace {

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// mkdir -p; false when a component cannot be created.
bool MakeDirectories(const std::string& path) {
  // Starting at index 1 avoids an empty prefix for a leading "/"; each pass creates one more
  // component, so "/a/b" makes "/a", then "/a/b" on the pass where slash is npos.
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) return true;
  }
}

// Substring by 1-based position, clipped like the rest of the program's text
// handling: nothing past the end, nothing before the start.
std::string_view Field(std::string_view text, size_t position, size_t count) {
  // E.g. Field("03:00:00", 4, 2) is "00"; a position past the end, as in Field("03", 4, 2), gives
  // empty text.
  if (position > text.size()) return {};
  return text.substr(position - 1, count);
}

}  // namespace

std::string SettingsDirectory() {
  std::string directory = Environment("ZELT_CONFIG_DIR");
  if (directory.empty()) {
    const std::string xdg = Environment("XDG_CONFIG_HOME");
    if (!xdg.empty()) {
      directory = xdg + "/zelt";
    } else {
      const std::string home = Environment("HOME");
      directory = (home.empty() ? std::string(".") : home) + "/.config/zelt";
    }
  }
  while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
  return directory;
}

std::string SettingsFilePath() { return SettingsDirectory() + "/" + kSettingsFileName; }

std::string ReadSetting(std::string_view section, std::string_view key) {
  return ProfileRead(SettingsFilePath(), section, key);
}

void WriteSetting(std::string_view section, std::string_view key, std::string_view value) {
  const std::string directory = SettingsDirectory();
  if (!MakeDirectories(directory) ||
      !ProfileWrite(directory + "/" + kSettingsFileName, section, key, value)) {
    throw SettingsError(std::string("Unable to write to ") + kSettingsFileName);
  }
}

int32_t ReadIntSetting(std::string_view section, std::string_view key, int32_t default_value) {
  // Any form ParseInteger accepts counts here, so "$50" returns 80 and the file keeps "$50".
  if (const auto value = ParseInteger(ReadSetting(section, key))) return *value;
  WriteSetting(section, key, std::to_string(default_value));
  return default_value;
}

int32_t ReadPortSetting(std::string_view section, std::string_view key, int32_t default_value) {
  const auto value = ParseInteger(ReadSetting(section, key));
  // A number out of range, such as 0 or 70000, is replaced in the file just like non-numeric text.
  if (value && *value >= 1 && *value <= 65535) return *value;
  WriteSetting(section, key, std::to_string(default_value));
  return default_value;
}

std::string ReadTextSetting(std::string_view section, std::string_view key,
                            std::string_view default_value) {
  std::string value = ReadSetting(section, key);
  if (!value.empty()) return value;
  WriteSetting(section, key, default_value);
  return std::string(default_value);
}

int32_t ReadProxyMode() {
  int32_t mode = ParseInteger(ReadSetting("General", "ProxyMode")).value_or(0);
  if (mode < 1 || mode > 2) {
    mode = 1;
    WriteSetting("General", "ProxyMode", "1");
  }
  // Cleared first, so master proxy values from an earlier mode-2 read cannot remain when this read
  // ends in mode 1.
  ServerState.MasterProxyServer.clear();
  ServerState.MasterProxyPort = 0;
  if (mode == 2) {
    std::string server = ReadSetting("General", "MasterProxyServer");
    const int32_t port = ParseInteger(ReadSetting("General", "MasterProxyPort")).value_or(0);
    // Only the running mode drops to 1; the file keeps its 2, so a later read with both keys set
    // returns 2.
    if (port == 0 || server.empty()) {
      mode = 1;
    } else {
      ServerState.MasterProxyServer = std::move(server);
      ServerState.MasterProxyPort = port;
    }
  }
  ServerState.ProxyMode = mode;
  return mode;
}

double ReadMaxSaveAge() {
  const std::string text = ReadSetting("Options", "MaxSaveAge");
  // Fixed positions ignore the separators: "01-30-00" reads 1, 30 and 0, while "3:00:00" fails
  // because its first field is "3:".
  const auto hours = ParseInteger(Field(text, 1, 2));
  const auto minutes = ParseInteger(Field(text, 4, 2));
  const auto seconds = ParseInteger(Field(text, 7, 2));
  if (!hours || !minutes || !seconds) {
    WriteSetting("Options", "MaxSaveAge", "03:00:00");
    return EncodeTime(3, 0, 0, 0);
  }
  // Any number, even 24 or -1, reaches EncodeTime, which alone judges the range.
  return EncodeTime(*hours, *minutes, *seconds, 0);
}

namespace {

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<int32_t> PortNumber(std::string_view text) {
  // At most five digits keep the int32 sum below 100000, so it cannot overflow before the 65535
  // check.
  if (text.empty() || text.size() > 5) return std::nullopt;
  int32_t port = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

std::optional<std::vector<PortRange>> ParsePortList(std::string_view text) {
  std::vector<PortRange> ranges;
  // Only wholly blank text is the empty list; an empty item, as after the comma in "443,", reaches
  // PortNumber and is refused.
  if (TrimBlanks(text).empty()) return ranges;
  for (;;) {
    const size_t comma = text.find(',');
    const std::string_view item = TrimBlanks(text.substr(0, comma));
    const size_t dash = item.find('-');
    const auto first = PortNumber(item.substr(0, dash));
    // With no dash the item is one port; otherwise the text after the first dash is the last port,
    // so "5000 - 5010" fails on the blanks inside the item.
    const auto last = dash == std::string_view::npos ? first : PortNumber(item.substr(dash + 1));
    if (!first || !last || *last < *first) return std::nullopt;
    ranges.push_back({*first, *last});
    if (comma == std::string_view::npos) return ranges;
    text.remove_prefix(comma + 1);
  }
}

std::string ReadListenAddress() {
  const std::string value = ReadSetting("Options", "ListenAddress");
  in_addr address{};
  // For AF_INET, inet_pton accepts only four dotted decimals, so host names and empty text fall
  // back.
  if (::inet_pton(AF_INET, value.c_str(), &address) == 1) return value;
  WriteSetting("Options", "ListenAddress", "0.0.0.0");
  return "0.0.0.0";
}

void ReadTunnelSettings() {
  // Presence is read separately because a present empty list means no tunnels, while a missing key
  // must get "443".
  const std::optional<std::string> ports =
      ProfileReadIfPresent(SettingsFilePath(), "Options", "TunnelPorts");
  const auto parsed = ports ? ParsePortList(*ports) : std::nullopt;
  if (parsed) {
    ServerState.TunnelPorts = *parsed;
  } else {
    ServerState.TunnelPorts = {{443, 443}};
    WriteSetting("Options", "TunnelPorts", "443");
  }
  const auto idle = ParseInteger(ReadSetting("Options", "TunnelIdle"));
  if (idle && *idle > 0) {
    ServerState.TunnelIdle = *idle;
  } else {
    ServerState.TunnelIdle = 600000;
    WriteSetting("Options", "TunnelIdle", "600000");
  }
}

}  // namespace zelt
