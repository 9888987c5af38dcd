// The package inventory of a Windows host: the registry's Uninstall keys of
// both views, read through the real registry with entries this test adds
// (through `reg add` run by the command runner, and by RegCreateKeyExW), the
// release text, the digest by the system's SHA-256, and one whole sync.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/text.h"
#include "core/tool_run.h"
#include "core/windows/windows_text.h"
#include "packages/packages.h"
#include "platform/windows_facilities.h"
#include "platform/windows_registry.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace qv {

void PrintTo(const Package& p, std::ostream* os) { *os << p.name << "=" << p.version; }

namespace {

using ::testing::Contains;

// The digest is the same on every system, whichever library computes it.
TEST(WindowsPackagesHash, SameDigestOnEverySystem) {
    EXPECT_EQ(get_packages_hash({{"a", "1.0"}, {"b", "2.0"}}),
              "043be188c7bf84063be0c5f9fb4efc6863bd538270ab59bfa63e8b830970d700");
    // The empty input and an input of many pieces (FIPS 180-2's "abc" and
    // the empty string are covered by the digest of these lines).
    EXPECT_EQ(get_packages_hash({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    PackageList many(20000, Package{"name", "1"});
    const std::string first = get_packages_hash(many);
    EXPECT_EQ(first.size(), 64u);
    many.back().version = "2";
    EXPECT_NE(get_packages_hash(many), first);
}

#ifdef _WIN32

// Keys this test adds under both views' Uninstall keys, deleted afterwards.
class RegistryEntries : public ::testing::Test {
protected:
    void TearDown() override {
        for (const auto& [view, name] : added_) {
            ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, widen(view + "\\" + name).c_str());
        }
    }
    std::string unique(const std::string& name) const { return name + " " + std::to_string(::GetCurrentProcessId()); }
    // Adds `name` under `view` with these text values (a value of "" is left
    // out), by the registry API.
    void add(const std::string& view, const std::string& name, const std::vector<std::pair<std::string, std::string>>& values,
             std::optional<DWORD> numeric_version = std::nullopt) {
        HKEY key = nullptr;
        ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, widen(view + "\\" + name).c_str(), 0, nullptr, 0,
                                    KEY_WRITE | KEY_WOW64_64KEY, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        added_.emplace_back(view, name);
        for (const auto& [value_name, text] : values) {
            const std::wstring data = widen(text);
            ASSERT_EQ(::RegSetValueExW(key, widen(value_name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                                       static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t))),
                      ERROR_SUCCESS);
        }
        if (numeric_version) {
            DWORD v = *numeric_version;
            ASSERT_EQ(::RegSetValueExW(key, L"DisplayVersion", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v),
                      ERROR_SUCCESS);
        }
        ::RegCloseKey(key);
    }
    // Adds `name` with a DisplayName and DisplayVersion through reg.exe.
    void reg_add(const std::string& view, const std::string& name, const std::string& display_name,
                 const std::string& version) {
        const std::string key = "HKLM\\" + view + "\\" + name;
        added_.emplace_back(view, name);
        for (const auto& [value_name, data] :
             std::vector<std::pair<std::string, std::string>>{{"DisplayName", display_name}, {"DisplayVersion", version}}) {
            ToolOutput out = run_tool({"reg", "add", key, "/v", value_name, "/t", "REG_SZ", "/d", data, "/f"}, {});
            ASSERT_EQ(out.returncode, 0) << out.out << out.err;
        }
    }

    std::vector<std::pair<std::string, std::string>> added_;
};

TEST_F(RegistryEntries, BothViewsThroughTheRealRegistry) {
    ASSERT_NE(platform::windows_registry(), nullptr);
    const std::string native = platform::UNINSTALL_KEY, wow = platform::UNINSTALL_KEY_WOW64;
    const std::string alpha = unique("QV Alpha"), beta = unique("QV Beta"), cafe = unique("QV Caf\xc3\xa9 \xe2\x84\xa2");
    const std::string nameless = unique("QV Nameless"), numeric = unique("QV Numeric");
    reg_add(native, unique("{qv-alpha}"), alpha, "1.2.3");
    add(wow, unique("{qv-beta-32}"), {{"DisplayName", beta}, {"DisplayVersion", "10.0 (x86)"}});
    add(native, unique("{qv-cafe}"), {{"DisplayName", cafe}});  // no version
    add(native, unique("{qv-nameless}"), {{"DisplayVersion", "9"}, {"Publisher", nameless}});
    add(native, unique("{qv-numeric}"), {{"DisplayName", numeric}}, 42);
    // The same program in both views is listed twice.
    add(wow, unique("{qv-alpha-32}"), {{"DisplayName", alpha}, {"DisplayVersion", "1.2.2"}});

    PackageHost host;
    ASSERT_TRUE(host.windows);
    const PackageList list = get_installed_packages(host);
    EXPECT_THAT(list, Contains(Package{alpha, "1.2.3"}));
    EXPECT_THAT(list, Contains(Package{alpha, "1.2.2"}));
    EXPECT_THAT(list, Contains(Package{beta, "10.0 (x86)"}));
    EXPECT_THAT(list, Contains(Package{cafe, ""}));  // UTF-16 in the registry, UTF-8 here
    EXPECT_THAT(list, Contains(Package{numeric, "42"}));
    // The entry without a DisplayName is not listed: five of ours, not six.
    const std::string pid = " " + std::to_string(::GetCurrentProcessId());
    EXPECT_EQ(std::count_if(list.begin(), list.end(),
                            [&](const Package& p) { return p.name.rfind("QV ", 0) == 0 && p.name.ends_with(pid); }),
              5);
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end(), [](const Package& a, const Package& b) { return a.name < b.name; }));
    // Native view first for equal names (a stable sort of the reading order).
    auto first = std::find_if(list.begin(), list.end(), [&](const Package& p) { return p.name == alpha; });
    ASSERT_NE(first, list.end());
    EXPECT_EQ(first->version, "1.2.3");
}

TEST_F(RegistryEntries, SyncSendsTheRegistryInventoryWithTheRelease) {
    add(platform::UNINSTALL_KEY, unique("{qv-sync}"), {{"DisplayName", unique("QV Sync")}, {"DisplayVersion", "7.0"}});
    const std::string distro = get_distro();
    EXPECT_EQ(distro.rfind("windows", 0), 0u) << distro;
    EXPECT_EQ(distro, lower(distro));

    std::vector<Json> sent;
    auto send = [&](const Json& data) {
        sent.push_back(data);
        return Json{{"status", "ok"}};
    };
    packages_sync(Json{{"packages", {{"scan", true}}}}, send);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["distro"], distro);
    EXPECT_THAT(sent[0]["packages"], Contains(Json{{"name", unique("QV Sync")}, {"version", "7.0"}}));
    // The digest is that of the list sent.
    PackageList listed;
    for (const auto& p : sent[0]["packages"]) listed.push_back({p["name"].get<std::string>(), p["version"].get<std::string>()});
    EXPECT_EQ(sent[0]["packages_hash"], get_packages_hash(listed));
    // The digest the server holds: nothing is sent. (Another test program may
    // change the registry meanwhile: a few tries.)
    bool skipped = false;
    for (int attempt = 0; attempt < 5 && !skipped; ++attempt) {
        const std::size_t before = sent.size();
        packages_sync(Json{{"packages", {{"scan", true}, {"last_package_hash", get_packages_hash(get_installed_packages())}}}},
                      send);
        skipped = sent.size() == before;
    }
    EXPECT_TRUE(skipped);
}

#endif  // _WIN32

}  // namespace
}  // namespace qv
