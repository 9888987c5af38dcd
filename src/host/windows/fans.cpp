// Windows offers no fan query without a vendor driver (the platform's sensor
// query answers "unsupported"): an empty object.
#include "host/fans.h"

namespace qv {

Json fans() { return Json::object(); }

}  // namespace qv
