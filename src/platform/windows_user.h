#pragma once
// The Windows account facilities the user context needs, behind an interface:
// the user profile directory, the login name and the shell's IsUserAnAdmin.
// On other systems the stand-in answers from the POSIX environment.
#include <optional>
#include <string>

namespace qv {

class WindowsUserFacilities {
public:
    virtual ~WindowsUserFacilities() = default;
    virtual std::string user_profile_dir() const = 0;
    // The login name, or nullopt when the platform cannot tell.
    virtual std::optional<std::string> login_name() const = 0;
    // Throws when the call cannot be made.
    virtual bool is_user_an_admin() const = 0;
};

const WindowsUserFacilities& windows_user_facilities();

}  // namespace qv
