// The traffic estimate of a finished task.

#include "probe/executor.h"

namespace velmar::probe {

int64_t EstimateBytes(const proto::Task& /*task*/, const proto::Result& /*result*/) { return 0; }

}  // namespace velmar::probe
