#include "proto/center.h"

namespace velmar::proto {

Bootstrap Normalized(const Bootstrap& b) {
  // A vector has no absent state and the field table writes an empty list as [], so the copy is
  // already in cache form; callers still go through here to state the intent.
  return b;
}

}  // namespace velmar::proto
