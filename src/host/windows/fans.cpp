// Windows offers the agent no fan query: an empty object.
#include "host/fans.h"

namespace qv {

Json fans() { return Json::object(); }

}  // namespace qv
