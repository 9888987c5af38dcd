#include "core/env.h"

#include <cstdlib>
#include <stdexcept>

namespace qv {

// The Windows user context comes from the account facilities of the platform
// layer (windows_user_context()); there are no account databases to read.
Json detail::account_context(const std::string&) {
    throw std::runtime_error("no Windows account facilities were given");
}

void detail::set_env_if_unset(const std::string& name, const std::string& value) {
    // The C runtime's copy of the environment, which getenv() reads. Windows
    // has no empty variables: an empty value would remove the name.
    if (value.empty() || std::getenv(name.c_str())) return;
    ::_putenv_s(name.c_str(), value.c_str());
}

}  // namespace qv
