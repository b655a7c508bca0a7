#include "zoapi/zolan.h"

namespace zoapi {

// Allocated once and never freed: threads may still use it while the process ends.
Zolan& Drive = *new Zolan();

}  // namespace zoapi
