#pragma once
#include <string>
#include <string_view>

#include "core/version_number.h"  // generated: ZELT_VERSION, from CMakeLists.txt

namespace zelt {

// One string value of the program's version information: "FileVersion" is
// the version the build was made with (ZELT_VERSION, four numbers such as
// 1.0.0.289); any other name is empty.
std::string ReadVersionText(std::string_view name);

// The `git describe --always --dirty` text of the tree the build was made
// from (a commit hash, "-dirty" when files differed from it), or empty when
// it was built without git metadata. For --version only: pages and the
// settings file show ReadVersionText("FileVersion").
std::string GitDescription();

}  // namespace zelt
