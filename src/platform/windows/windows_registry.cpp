#include "platform/windows_registry.h"

#include <windows.h>

#include <stdexcept>
#include <vector>

namespace qv::platform {
namespace {

class Win32RegistryKey final : public RegistryKey {
public:
    explicit Win32RegistryKey(HKEY key) : key_(key) {}
    ~Win32RegistryKey() override { RegCloseKey(key_); }
    Win32RegistryKey(const Win32RegistryKey&) = delete;
    Win32RegistryKey& operator=(const Win32RegistryKey&) = delete;

    std::optional<std::string> subkey_name(std::uint32_t index) const override {
        char name[256];
        DWORD size = sizeof name;
        if (RegEnumKeyExA(key_, index, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            return std::nullopt;
        return std::string(name, size);
    }

    std::unique_ptr<RegistryKey> open_subkey(const std::string& name) const override {
        HKEY sub = nullptr;
        if (RegOpenKeyExA(key_, name.c_str(), 0, KEY_READ, &sub) != ERROR_SUCCESS) return nullptr;
        return std::make_unique<Win32RegistryKey>(sub);
    }

    std::optional<RegistryValue> value(const std::string& name) const override {
        DWORD type = 0;
        DWORD size = 0;
        if (RegQueryValueExA(key_, name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
        std::vector<BYTE> data(size + 2);
        if (RegQueryValueExA(key_, name.c_str(), nullptr, &type, data.data(), &size) != ERROR_SUCCESS)
            return std::nullopt;
        switch (type) {
            case REG_SZ:
            case REG_EXPAND_SZ: {
                std::string text(reinterpret_cast<const char*>(data.data()), size);
                while (!text.empty() && text.back() == '\0') text.pop_back();
                return RegistryValue(std::move(text));
            }
            case REG_DWORD:
                if (size < sizeof(DWORD)) return std::nullopt;
                return RegistryValue(static_cast<std::uint64_t>(*reinterpret_cast<const DWORD*>(data.data())));
            case REG_QWORD:
                if (size < sizeof(std::uint64_t)) return std::nullopt;
                return RegistryValue(*reinterpret_cast<const std::uint64_t*>(data.data()));
            default:
                return std::nullopt;
        }
    }

private:
    HKEY key_;
};

class Win32Registry final : public WindowsRegistry {
public:
    std::unique_ptr<RegistryKey> open_local_machine(const std::string& subkey) const override {
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, subkey.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return nullptr;
        return std::make_unique<Win32RegistryKey>(key);
    }

    std::string release() const override {
        auto key = open_local_machine("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion");
        if (!key) throw std::runtime_error("cannot open the Windows version key");
        // Windows 11 still reports major version 10; its builds start at 22000.
        auto build = key->value("CurrentBuildNumber");
        auto product = key->value("ProductName");
        std::string name = product ? registry_value_text(*product) : std::string();
        if (name.find("Server") != std::string::npos) {
            for (const char* year : {"2025", "2022", "2019", "2016", "2012", "2008"})
                if (name.find(year) != std::string::npos) return year;
        }
        if (build) {
            try {
                if (std::stoul(registry_value_text(*build)) >= 22000) return "11";
            } catch (const std::exception&) {
            }
        }
        auto major = key->value("CurrentMajorVersionNumber");
        if (major) return registry_value_text(*major);
        auto version = key->value("CurrentVersion");
        if (version) return registry_value_text(*version);
        throw std::runtime_error("the Windows version key has no version");
    }
};

}  // namespace

const WindowsRegistry* windows_registry() {
    static const Win32Registry registry;
    return &registry;
}

}  // namespace qv::platform
