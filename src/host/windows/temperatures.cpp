// Windows offers the agent no temperature query: an empty object.
#include "host/temperatures.h"

namespace qv {

Json temperatures() { return Json::object(); }

}  // namespace qv
