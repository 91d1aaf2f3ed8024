#include "core/version.h"

namespace zelt {

std::string ReadVersionText(std::string_view name) {
  if (name == "FileVersion") return ZELT_VERSION;
  return {};
}

}  // namespace zelt
