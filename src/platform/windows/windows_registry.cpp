/*
 * Reads the local machine's registry through Win32 calls and hands out open keys as objects that
 * own their handle. open_local_machine gives the first key; that key opens subkeys, lists their
 * names by index and reads values as text or a number. A key or value that cannot be read comes
 * back as null or nullopt, without the system's error code. release turns a missing version key
 * into an exception, and otherwise collects the version values and leaves the choice of name to
 * detail::release_name.
 */
#include "platform/windows_registry.h"

#include <windows.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "platform/windows/win32_text.h"

namespace qv::platform {
namespace {

// Keys are opened in the 64-bit view, whatever the build: the 32-bit
// programs' view is then the WOW6432Node subkey, named as such.
constexpr REGSAM READ_ACCESS = KEY_READ | KEY_WOW64_64KEY;

// Longest key name the registry allows (255 characters) and its null.
constexpr DWORD MAX_KEY_NAME = 256;

class Win32RegistryKey final : public RegistryKey {
public:
    // Takes ownership of an open key. The destructor closes it, and copying is deleted so that no
    // handle is closed twice.
    explicit Win32RegistryKey(HKEY key) : key_(key) {}
    ~Win32RegistryKey() override { ::RegCloseKey(key_); }
    Win32RegistryKey(const Win32RegistryKey&) = delete;
    Win32RegistryKey& operator=(const Win32RegistryKey&) = delete;

    std::optional<std::string> subkey_name(std::uint32_t index) const override {
        wchar_t name[MAX_KEY_NAME];
        DWORD size = MAX_KEY_NAME;  // in characters; out: without the null
        if (::RegEnumKeyExW(key_, index, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            return std::nullopt;
        return narrow(std::wstring_view(name, size));
    }

    std::unique_ptr<RegistryKey> open_subkey(const std::string& name) const override {
        HKEY sub = nullptr;
        if (::RegOpenKeyExW(key_, widen(name).c_str(), 0, READ_ACCESS, &sub) != ERROR_SUCCESS) return nullptr;
        return std::make_unique<Win32RegistryKey>(sub);
    }

    std::optional<RegistryValue> value(const std::string& name) const override {
        const std::wstring wide_name = widen(name);
        DWORD type = 0;
        DWORD size = 0;
        // Without a buffer the call gives only the type and the size in bytes. A missing value
        // fails here, so the loop is never entered.
        LONG rc = ::RegQueryValueExW(key_, wide_name.c_str(), nullptr, &type, nullptr, &size);
        std::vector<BYTE> data;
        bool read = false;
        // The value may grow between the size query and the read: ask again.
        for (int attempt = 0; rc == ERROR_SUCCESS && attempt < 3; ++attempt) {
            // For "ab" stored without a null, size is 4 and the buffer has 6 bytes, the last two
            // staying zero. The extra room also keeps the buffer from being empty for a value of 0
            // bytes.
            data.assign(size + sizeof(wchar_t), 0);  // room for a missing terminating null
            DWORD got = size;
            rc = ::RegQueryValueExW(key_, wide_name.c_str(), nullptr, &type, data.data(), &got);
            if (rc == ERROR_SUCCESS) {
                size = got;
                read = true;
                break;
            }
            if (rc != ERROR_MORE_DATA) break;
            // got now holds the size the grown value needs. After three such misses read is still
            // false and the value counts as missing.
            size = got;
            rc = ERROR_SUCCESS;
        }
        if (!read) return std::nullopt;
        switch (type) {
            case REG_SZ:
            case REG_EXPAND_SZ: {
                // Size is in bytes and a trailing odd byte is dropped: 7 bytes give 3 characters.
                std::wstring text(size / sizeof(wchar_t), L'\0');
                std::memcpy(text.data(), data.data(), text.size() * sizeof(wchar_t));
                while (!text.empty() && text.back() == L'\0') text.pop_back();
                // A value stored with an inner null ends there, as Windows reads it.
                text.resize(std::wcslen(text.c_str()));
                return RegistryValue(narrow(text));
            }
            case REG_DWORD: {
                // The type does not guarantee the length, so data too short for the number is
                // refused rather than padded with zeros.
                if (size < sizeof(DWORD)) return std::nullopt;
                DWORD number = 0;
                std::memcpy(&number, data.data(), sizeof number);
                return RegistryValue(static_cast<std::uint64_t>(number));
            }
            case REG_QWORD: {
                if (size < sizeof(std::uint64_t)) return std::nullopt;
                std::uint64_t number = 0;
                std::memcpy(&number, data.data(), sizeof number);
                return RegistryValue(number);
            }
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
        if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, widen(subkey).c_str(), 0, READ_ACCESS, &key) != ERROR_SUCCESS)
            return nullptr;
        return std::make_unique<Win32RegistryKey>(key);
    }

    std::string release() const override {
        auto key = open_local_machine(WINDOWS_VERSION_KEY);
        if (!key) throw std::runtime_error(std::string("cannot open HKEY_LOCAL_MACHINE\\") + WINDOWS_VERSION_KEY);
        // Gives numbers as decimal text, so a stored number 10 arrives as "10".
        auto text = [&](const char* name) -> std::optional<std::string> {
            auto v = key->value(name);
            if (!v) return std::nullopt;
            return registry_value_text(*v);
        };
        detail::WindowsVersionValues values;
        values.product_name = text("ProductName");
        values.build = text("CurrentBuildNumber");
        // Only a missing CurrentBuildNumber falls back to CurrentBuild; one that is present but
        // empty is kept.
        if (!values.build) values.build = text("CurrentBuild");
        values.major_version = text("CurrentMajorVersionNumber");
        values.current_version = text("CurrentVersion");
        return detail::release_name(values);
    }
};

}  // namespace

const WindowsRegistry* windows_registry() {
    static const Win32Registry registry;
    return &registry;
}

}  // namespace qv::platform
