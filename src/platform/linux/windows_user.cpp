/*
 * Answers the user queries without Windows: the profile directory comes from environment
 * variables, no login name is given, and the administrator query throws, so its callers must
 * expect an exception.
 */
#include "platform/windows_user.h"

#include <cstdlib>
#include <stdexcept>

namespace qv {
namespace {

class HostUserFacilities : public WindowsUserFacilities {
public:
    std::string user_profile_dir() const override {
        // A variable that is set but empty still wins; with neither set the result is an empty
        // string.
        if (const char* p = std::getenv("USERPROFILE")) return p;
        if (const char* h = std::getenv("HOME")) return h;
        return {};
    }
    std::optional<std::string> login_name() const override { return std::nullopt; }
    bool is_user_an_admin() const override {
        throw std::runtime_error("IsUserAnAdmin is not available on this platform");
    }
};

}  // namespace

const WindowsUserFacilities& windows_user_facilities() {
    static const HostUserFacilities facilities;
    return facilities;
}

}  // namespace qv
