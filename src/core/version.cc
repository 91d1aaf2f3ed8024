#include "core/version.h"

#include "git_description.h"  // generated at build time: ZELT_GIT_DESCRIPTION

namespace zelt {

std::string ReadVersionText(std::string_view name) {
  if (name == "FileVersion") return ZELT_VERSION;
  return {};
}

std::string GitDescription() { return ZELT_GIT_DESCRIPTION; }

}  // namespace zelt
