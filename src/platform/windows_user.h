#pragma once
// The Windows account facilities the user context needs (the interface is the
// environment's). On other systems the stand-in answers from the POSIX
// environment.
#include "core/env.h"

namespace qv {

const WindowsUserFacilities& windows_user_facilities();

}  // namespace qv
