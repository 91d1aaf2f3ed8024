#pragma once
// The failures that cross a layer. A platform failure is turned into one of
// these once, inside the layer that met it; callers catch them next to the
// call and decide there what the failure means.

#include <stdexcept>
#include <string>

namespace zelt {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
};

// The settings file could not be written ("Unable to write to Zelt.Ini").
class SettingsError : public Error {
 public:
  using Error::Error;
};

// A date or time value out of range ("Invalid argument to time encode").
class TimeEncodeError : public Error {
 public:
  using Error::Error;
};

// A socket operation failed; the text names the call and the system's reason.
class SocketError : public Error {
 public:
  using Error::Error;
};

// The database refused a connection or a statement.
class DatabaseError : public Error {
 public:
  using Error::Error;
};

}  // namespace zelt
