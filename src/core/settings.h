#pragma once
// The program's settings file, Zelt.Ini, read and written one key at a time
// through the profile-file layer. The file lives in one fixed directory that
// does not depend on the working directory: $ZELT_CONFIG_DIR when set, else
// $XDG_CONFIG_HOME/zelt, else $HOME/.config/zelt (created on the first
// write). Relative paths inside the file (SaveDir) are relative to the
// working directory.
//
// Only the main thread reads or writes settings, during start-up and at
// close; client threads see the values through ServerState.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/server_state.h"

namespace zelt {

inline constexpr char kSettingsFileName[] = "Zelt.Ini";

// The directory of the settings file, without a trailing "/".
std::string SettingsDirectory();
// SettingsDirectory() + "/Zelt.Ini".
std::string SettingsFilePath();

// One value, or empty text when the file, section or key is missing or the
// value is empty. Never writes, never throws.
std::string ReadSetting(std::string_view section, std::string_view key);

// Writes one value. Throws SettingsError("Unable to write to Zelt.Ini") when
// the directory cannot be created or the file cannot be replaced.
void WriteSetting(std::string_view section, std::string_view key, std::string_view value);

// The value as an integer. A value that is not a number (missing and empty
// included) gives `default_value`, which is then written back as decimal text
// (so this may throw SettingsError). A number out of the key's meaningful
// range is returned as it stands.
int32_t ReadIntSetting(std::string_view section, std::string_view key, int32_t default_value);

// The value as text; an empty value gives `default_value`, written back.
std::string ReadTextSetting(std::string_view section, std::string_view key,
                            std::string_view default_value);

// The value as a TCP port: a value that is not a number from 1 to 65535
// gives `default_value`, written back (so this may throw SettingsError).
int32_t ReadPortSetting(std::string_view section, std::string_view key, int32_t default_value);

// Options/ListenAddress: the IPv4 address to listen on, four dotted
// decimals; missing or unusable gives "0.0.0.0" (every interface), written
// back.
std::string ReadListenAddress();

// Reads General/ProxyMode and, in mode 2, the master proxy's server and
// port into ServerState. A mode outside 1..2 becomes 1 and "1" is written
// back; mode 2 without a server or with port 0 runs as 1 and the file keeps
// its 2. Returns the mode in force.
int32_t ReadProxyMode();

// Reads Options/MaxSaveAge by position (hours at characters 1-2, minutes at
// 4-5, seconds at 7-8) and returns it as a fraction of a day. A field that
// is not a number makes it "03:00:00", written back. Fields out of range
// throw TimeEncodeError("Invalid argument to time encode").
double ReadMaxSaveAge();

// A list of ports and ranges ("443,8443,5000-5010", blanks around items
// allowed) as ranges; the empty text is the empty list. Nothing when any
// item is not a port 1-65535 or a range that runs forwards.
std::optional<std::vector<PortRange>> ParsePortList(std::string_view text);

// A port written in plain decimal digits (at most 5, no sign or blank), 1 to
// 65535; nothing otherwise.
std::optional<int32_t> PortNumber(std::string_view text);

// Reads Options/TunnelPorts and Options/TunnelIdle into ServerState. A
// missing or unusable port list (see ParsePortList) is "443", written back;
// a present empty one means no tunnels. An idle time that is not a
// positive number is 600000, written back.
void ReadTunnelSettings();

}  // namespace zelt
