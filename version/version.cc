#include "version/version.h"

namespace velmar::version {

std::string DisplayVersion() {
  std::string_view v = BuildVersionText();
  return v.empty() ? std::string("dev") : std::string(v);
}

}  // namespace velmar::version
