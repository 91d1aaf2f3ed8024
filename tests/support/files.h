#pragma once
// What a test reads back from the machine: a whole file, the names in a
// directory, the output of a shell command. Each gives an empty result
// when there is nothing to read, so a test compares it with what it
// expected and fails there, with the value in its message.

#include <set>
#include <string>

namespace zelt::test {

// The bytes of the file at `path`; empty when it is missing or unreadable.
std::string ReadFile(const std::string& path);

// Every name in `directory`, dot-names included; empty when it is missing.
std::set<std::string> NamesIn(const std::string& directory);

// What `command` (run by /bin/sh) writes to its stdout; its stderr is left
// alone. `status`, when given, gets its exit code (-1 when it did not exit
// normally or could not be started).
std::string RunCommand(const std::string& command, int* status = nullptr);

}  // namespace zelt::test
