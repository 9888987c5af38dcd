// The registry as the package inventory, the release text, the processor
// text and the capability checks read it. On Windows (and under Wine) the
// tests write their own keys with the registry API and read them back through
// the agent's reader; elsewhere they pin the stand-ins that have no registry.
#include <gtest/gtest.h>

#include <string>

#include "platform/processor.h"
#include "platform/windows_facilities.h"
#include "platform/windows_registry.h"

#ifdef _WIN32
#include <windows.h>
#include <cpuid.h>

#include "core/text.h"
#include "core/windows/windows_text.h"
#endif

namespace qv::platform {
namespace {

TEST(ReleaseName, FromTheVersionKeyValues) {
    using V = detail::WindowsVersionValues;
    const std::pair<V, const char*> cases[] = {
        {V{"Windows 10 Pro", "19045", "10", "6.3"}, "10"},
        // Windows 11 still names itself 10 in ProductName and the major version.
        {V{"Windows 10 Pro", "22631", "10", "6.3"}, "11"},
        {V{"Windows 10 Enterprise", "22000", "10", "6.3"}, "11"},
        {V{"Windows 10 Enterprise", "21999", "10", "6.3"}, "10"},
        // A server is named by its year, also past build 22000.
        {V{"Windows Server 2022 Datacenter", "20348", "10", "6.3"}, "2022"},
        {V{"Windows Server 2025 Standard", "26100", "10", "6.3"}, "2025"},
        {V{"Windows Server 2012 R2 Standard", "9600", std::nullopt, "6.3"}, "2012"},
        // Before Windows 10 the version number stands for the release.
        {V{"Microsoft Windows 7", "7601", std::nullopt, "6.1"}, "7"},
        {V{"Windows 8.1 Pro", "9600", std::nullopt, "6.3"}, "8.1"},
        {V{"Windows 8 Pro", "9200", std::nullopt, "6.2"}, "8"},
        {V{"Windows Vista (TM) Business", "6002", std::nullopt, "6.0"}, "Vista"},
        {V{std::nullopt, std::nullopt, std::nullopt, "5.1"}, "5.1"},
        // Values that are not build numbers do not make an 11.
        {V{"Windows 10 Pro", "22631x", "10", std::nullopt}, "10"},
        {V{"Windows 10 Pro", "", "10", std::nullopt}, "10"},
        {V{"Windows 10 Pro", "99999999999999999999", "10", std::nullopt}, "10"},
        // Empty values count as missing.
        {V{"", "", "", "6.1"}, "7"},
    };
    for (const auto& [values, want] : cases)
        EXPECT_EQ(detail::release_name(values), want)
            << values.product_name.value_or("-") << " " << values.build.value_or("-");
    EXPECT_THROW(detail::release_name(V{"Windows 10 Pro", "19045", std::nullopt, std::nullopt}), std::runtime_error);
    EXPECT_THROW(detail::release_name(V{}), std::runtime_error);
}

TEST(RegistryValueText, NumbersInDecimal) {
    EXPECT_EQ(registry_value_text(RegistryValue(std::string("1.2.3"))), "1.2.3");
    EXPECT_EQ(registry_value_text(RegistryValue(std::uint64_t{0})), "0");
    EXPECT_EQ(registry_value_text(RegistryValue(std::uint64_t{18446744073709551615ull})), "18446744073709551615");
}

#ifndef _WIN32

TEST(WindowsRegistry, NoneOnThisSystem) {
    EXPECT_EQ(windows_registry(), nullptr);
    std::string error;
    EXPECT_FALSE(windows_facilities().registry_available(error));
    EXPECT_FALSE(error.empty());
    error.clear();
    EXPECT_FALSE(windows_facilities().open_local_machine_key(UNINSTALL_KEY, error));
    EXPECT_NE(error.find(UNINSTALL_KEY), std::string::npos) << error;
}

#else

// A key of the test's own under HKEY_LOCAL_MACHINE, in the given view,
// deleted with everything below it at the end.
class ScratchKey {
public:
    ScratchKey(const std::string& path, REGSAM view = KEY_WOW64_64KEY) : path_(widen(path)), view_(view) {
        LONG rc = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, path_.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                    KEY_ALL_ACCESS | view_, nullptr, &key_, nullptr);
        if (rc != ERROR_SUCCESS) throw std::runtime_error("cannot create " + path + ": " + std::to_string(rc));
    }
    ~ScratchKey() {
        ::RegCloseKey(key_);
        HKEY parent = nullptr;
        auto cut = path_.rfind(L'\\');
        if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, path_.substr(0, cut).c_str(), 0, KEY_ALL_ACCESS | view_, &parent) ==
            ERROR_SUCCESS) {
            ::RegDeleteTreeW(parent, path_.substr(cut + 1).c_str());
            ::RegCloseKey(parent);
        }
    }
    ScratchKey(const ScratchKey&) = delete;
    ScratchKey& operator=(const ScratchKey&) = delete;

    // Sets a value below `sub` ("" for the key itself).
    void set(const std::string& sub, const std::string& name, DWORD type, const void* data, DWORD size) const {
        HKEY target = key_;
        if (!sub.empty() && ::RegCreateKeyExW(key_, widen(sub).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | view_,
                                              nullptr, &target, nullptr) != ERROR_SUCCESS)
            throw std::runtime_error("cannot create subkey " + sub);
        LONG rc = ::RegSetValueExW(target, widen(name).c_str(), 0, type, static_cast<const BYTE*>(data), size);
        if (target != key_) ::RegCloseKey(target);
        if (rc != ERROR_SUCCESS) throw std::runtime_error("cannot set " + name);
    }
    void text(const std::string& sub, const std::string& name, const std::string& value, DWORD type = REG_SZ) const {
        std::wstring w = widen(value);
        set(sub, name, type, w.c_str(), static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t)));
    }

private:
    std::wstring path_;
    REGSAM view_;
    HKEY key_ = nullptr;
};

// Unique per test program run, so that parallel runs in one prefix do not meet.
std::string scratch_name(const char* what) {
    return std::string("QuorvantaTest-") + what + "-" + std::to_string(::GetCurrentProcessId());
}

TEST(WindowsRegistry, ReadsTheValuesAndSubkeysItWasGiven) {
    const std::string path = std::string("SOFTWARE\\") + scratch_name("values");
    ScratchKey scratch(path);
    scratch.text("", "Name", "Grüße, 测试 ☃");
    scratch.text("", "Expand", "%SystemRoot%\\x", REG_EXPAND_SZ);
    scratch.text("", "Empty", "");
    const DWORD dword = 4000000000u;
    scratch.set("", "Dword", REG_DWORD, &dword, sizeof dword);
    const std::uint64_t qword = 0x1234567890abcdefull;
    scratch.set("", "Qword", REG_QWORD, &qword, sizeof qword);
    const BYTE binary[] = {1, 2, 3};
    scratch.set("", "Binary", REG_BINARY, binary, sizeof binary);
    // Stored without its terminating null, as some installers write it.
    const wchar_t raw[] = {L'a', L'b'};
    scratch.set("", "NoNull", REG_SZ, raw, sizeof raw);
    const std::string long_text(5000, 'x');
    scratch.text("", "Long", long_text);
    scratch.text("Alpha", "DisplayName", "a");
    scratch.text("Beta Ünïcode", "DisplayName", "b");

    const WindowsRegistry* registry = windows_registry();
    ASSERT_NE(registry, nullptr);
    auto key = registry->open_local_machine(path);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->value("Name"), RegistryValue(std::string("Grüße, 测试 ☃")));
    EXPECT_EQ(key->value("name"), RegistryValue(std::string("Grüße, 测试 ☃")));  // names ignore case
    EXPECT_EQ(key->value("Expand"), RegistryValue(std::string("%SystemRoot%\\x")));  // not expanded
    EXPECT_EQ(key->value("Empty"), RegistryValue(std::string()));
    EXPECT_EQ(key->value("Dword"), RegistryValue(std::uint64_t{4000000000u}));
    EXPECT_EQ(key->value("Qword"), RegistryValue(qword));
    EXPECT_EQ(key->value("NoNull"), RegistryValue(std::string("ab")));
    EXPECT_EQ(key->value("Long"), RegistryValue(long_text));
    EXPECT_EQ(key->value("Binary"), std::nullopt);
    EXPECT_EQ(key->value("Missing"), std::nullopt);

    std::vector<std::string> names;
    for (std::uint32_t i = 0; auto name = key->subkey_name(i); ++i) names.push_back(*name);
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Beta Ünïcode"}));
    auto beta = key->open_subkey("Beta Ünïcode");
    ASSERT_TRUE(beta);
    EXPECT_EQ(beta->value("DisplayName"), RegistryValue(std::string("b")));
    EXPECT_EQ(key->open_subkey("Gamma"), nullptr);
    EXPECT_EQ(registry->open_local_machine(path + "\\Gamma"), nullptr);
}

// The package inventory reads the Uninstall key of the 64-bit programs and
// the WOW6432Node key of the 32-bit programs: an entry written in one view is
// found under its own key and not under the other.
TEST(WindowsRegistry, TheUninstallKeysOfBothViews) {
    const std::string name = scratch_name("uninstall");
    ScratchKey native(std::string(UNINSTALL_KEY) + "\\" + name + "-64", KEY_WOW64_64KEY);
    native.text("", "DisplayName", "Native Product");
    ScratchKey wow(std::string(UNINSTALL_KEY) + "\\" + name + "-32", KEY_WOW64_32KEY);
    wow.text("", "DisplayName", "Wow Product");
    const DWORD version = 7;
    wow.set("", "DisplayVersion", REG_DWORD, &version, sizeof version);

    const WindowsRegistry* registry = windows_registry();
    ASSERT_NE(registry, nullptr);
    auto subkeys = [&](const char* path) {
        std::vector<std::string> found;
        auto key = registry->open_local_machine(path);
        if (!key) return found;
        for (std::uint32_t i = 0; auto sub = key->subkey_name(i); ++i)
            if (sub->rfind(name, 0) == 0) found.push_back(*sub);
        return found;
    };
    EXPECT_EQ(subkeys(UNINSTALL_KEY), std::vector<std::string>{name + "-64"});
    EXPECT_EQ(subkeys(UNINSTALL_KEY_WOW64), std::vector<std::string>{name + "-32"});
    auto entry = registry->open_local_machine(std::string(UNINSTALL_KEY_WOW64) + "\\" + name + "-32");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->value("DisplayName"), RegistryValue(std::string("Wow Product")));
    EXPECT_EQ(registry_value_text(*entry->value("DisplayVersion")), "7");
}

// What the system's own version key says, read here with RegGetValueW.
std::optional<std::string> system_text(const wchar_t* subkey, const wchar_t* name) {
    wchar_t buffer[512];
    DWORD size = sizeof buffer;
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, subkey, name, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS)
        return std::nullopt;
    return narrow(buffer);
}

TEST(WindowsRegistry, TheReleaseOfThisSystem) {
    const WindowsRegistry* registry = windows_registry();
    ASSERT_NE(registry, nullptr);
    const std::string release = registry->release();
    EXPECT_FALSE(release.empty());
    auto product = system_text(L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", L"ProductName");
    ASSERT_TRUE(product);
    // A fresh Wine prefix is a Windows 7; a Windows 10 or 11 names 10.
    if (*product == "Microsoft Windows 7") {
        EXPECT_EQ(release, "7");
    }
    if (product->find("Windows 10") != std::string::npos) {
        EXPECT_TRUE(release == "10" || release == "11") << release;
    }
}

TEST(WindowsProcessor, TheRegistrysProcessorName) {
    auto name = system_text(L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", L"ProcessorNameString");
    ASSERT_TRUE(name) << "no ProcessorNameString";
    const std::string model = processor_model();
    EXPECT_EQ(model, std::string(trim_view(*name)));
    EXPECT_NE(model, "-");
    // Wine fills the value from the processor's own brand string (CPUID),
    // as Windows does at boot.
    if (::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version")) {
        unsigned int regs[12] = {};
        unsigned int top = __get_cpuid_max(0x80000000u, nullptr);
        ASSERT_GE(top, 0x80000004u);
        for (unsigned int leaf = 0; leaf < 3; ++leaf) {
            unsigned int* r = &regs[leaf * 4];
            __get_cpuid(0x80000002u + leaf, &r[0], &r[1], &r[2], &r[3]);
        }
        std::string brand(reinterpret_cast<const char*>(regs), sizeof regs);
        brand.resize(brand.find('\0') == std::string::npos ? brand.size() : brand.find('\0'));
        EXPECT_EQ(model, std::string(trim_view(brand)));
    }
}

TEST(WindowsFacilities, TheUninstallKeyCheck) {
    const WindowsFacilities& facilities = windows_facilities();
    std::string error;
    EXPECT_TRUE(facilities.registry_available(error)) << error;
    EXPECT_TRUE(facilities.open_local_machine_key(UNINSTALL_KEY, error)) << error;
    error.clear();
    EXPECT_FALSE(facilities.open_local_machine_key("SOFTWARE\\" + scratch_name("missing"), error));
    // The system's message and its code: the file-not-found error.
    EXPECT_NE(error.find("(error 2)"), std::string::npos) << error;
    EXPECT_GT(error.size(), std::string("(error 2)").size()) << error;
}

#endif

}  // namespace
}  // namespace qv::platform
