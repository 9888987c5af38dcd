#pragma once
// Read access to the Windows registry, as the package inventory needs it:
// opening keys under HKEY_LOCAL_MACHINE, enumerating subkeys by index and
// reading named values. A key is closed when its object goes. A build for
// another system has no registry (windows_registry() is null there).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace qv::platform {

// HKEY_LOCAL_MACHINE subkey of the 32-bit programs' view on 64-bit Windows.
inline constexpr const char* UNINSTALL_KEY_WOW64 =
    "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// A value as the registry stores it: text (REG_SZ, REG_EXPAND_SZ) or a
// number (REG_DWORD, REG_QWORD).
using RegistryValue = std::variant<std::string, std::uint64_t>;

// An open key; closed by its destructor.
class RegistryKey {
public:
    virtual ~RegistryKey() = default;
    // Name of the subkey at `index` (from 0), or nullopt once the index is
    // past the last one (or enumeration fails).
    virtual std::optional<std::string> subkey_name(std::uint32_t index) const = 0;
    // Opens a subkey for reading; null when it cannot be opened.
    virtual std::unique_ptr<RegistryKey> open_subkey(const std::string& name) const = 0;
    // The named value; nullopt when it is missing or of another type.
    virtual std::optional<RegistryValue> value(const std::string& name) const = 0;
};

class WindowsRegistry {
public:
    virtual ~WindowsRegistry() = default;
    // Opens HKEY_LOCAL_MACHINE\`subkey` for reading; null when it cannot be opened.
    virtual std::unique_ptr<RegistryKey> open_local_machine(const std::string& subkey) const = 0;
    // The operating system's release name ("10", "11", "2022"). Throws
    // std::runtime_error when it cannot be read.
    virtual std::string release() const = 0;
};

// The registry of the system the agent runs on; null where there is none.
const WindowsRegistry* windows_registry();

// A value as text: numbers in decimal.
std::string registry_value_text(const RegistryValue& value);

// HKEY_LOCAL_MACHINE subkey whose values name the operating system's release.
inline constexpr const char* WINDOWS_VERSION_KEY = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

namespace detail {

// The values of WINDOWS_VERSION_KEY that name the release (missing: nullopt).
struct WindowsVersionValues {
    std::optional<std::string> product_name;     // ProductName: "Windows 10 Pro", "Windows Server 2022 Standard"
    std::optional<std::string> build;            // CurrentBuildNumber (or CurrentBuild): "19045"
    std::optional<std::string> major_version;    // CurrentMajorVersionNumber (Windows 10 on): "10"
    std::optional<std::string> current_version;  // CurrentVersion: "6.3", "6.1"
};

// The release name of these values: a server's year ("2022"), "11" for
// builds from 22000 on (Windows 11 still calls itself 10 elsewhere), the
// major version ("10"), or the name of an NT 6 version ("7" for 6.1, "8.1"
// for 6.3). Throws std::runtime_error when the values name none.
std::string release_name(const WindowsVersionValues& values);

}  // namespace detail

}  // namespace qv::platform
