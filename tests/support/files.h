#pragma once
// The files of a test: a directory of its own, and what a test reads back
// from the machine (a whole file, the names in a directory, the output of a
// shell command). The readers give an empty result when there is nothing
// to read, so a test compares it with what it expected and fails there,
// with the value in its message.

#include <set>
#include <string>

namespace zelt::test {

// Makes a fresh directory zelt-<tag>-XXXXXX under $TMPDIR (/tmp when unset)
// and returns its path; the caller removes it. Throws std::runtime_error
// when it cannot be made: no test can go on without its files.
std::string MakeTempDir(const std::string& tag);

// A MakeTempDir directory, removed with everything in it when the object
// goes.
class TempDir {
 public:
  explicit TempDir(const std::string& tag = "test") : path_(MakeTempDir(tag)) {}
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string PathOf(const std::string& name) const { return path_ + "/" + name; }

 private:
  const std::string path_;
};

// The bytes of the file at `path`; empty when it is missing or unreadable.
std::string ReadFile(const std::string& path);

// Every name in `directory`, dot-names included; empty when it is missing.
std::set<std::string> NamesIn(const std::string& directory);

// What `command` (run by /bin/sh) writes to its stdout; its stderr is left
// alone. `status`, when given, gets its exit code (-1 when it did not exit
// normally or could not be started).
std::string RunCommand(const std::string& command, int* status = nullptr);

}  // namespace zelt::test
