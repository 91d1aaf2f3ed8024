#pragma once
#include <string>
#include <string_view>

namespace zelt {

// One string value of the program's version information: "FileVersion" is
// the version the build was made with (1.0.0.289); any other name is empty.
std::string ReadVersionText(std::string_view name);

}  // namespace zelt
