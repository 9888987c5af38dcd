// The private configuration file of the net-snmp tools on this system: made
// in a fresh folder of the temporary directory that only the agent's account
// may open, holding exactly the given lines, and gone with its object; the
// search path the tools get for it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "snmp/private_config.h"

namespace qv::snmp::detail {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(SnmpPrivateConfig, HoldsTheLinesAndIsRemovedAfterwards) {
    const std::string content = "defCommunity \"c\\\"om m\"\ndefAuthPassphrase \"p\\\\w\"\n";
    std::string dir;
    {
        PrivateConfig config(content);
        dir = config.dir();
        ASSERT_FALSE(dir.empty());
        const fs::path path = fs::u8path(dir);
        fs::path temp = fs::temp_directory_path();
        if (!temp.has_filename()) temp = temp.parent_path();  // a trailing separator
        EXPECT_EQ(path.parent_path(), temp) << dir;
        EXPECT_EQ(path.filename().string().rfind("qv-snmp.", 0), 0u) << dir;
        EXPECT_EQ(read_all(path / "snmp.conf"), content);
        // Nothing else in the folder.
        EXPECT_EQ(std::distance(fs::directory_iterator(path), fs::directory_iterator()), 1);
#ifndef _WIN32
        EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_all);
        EXPECT_EQ(fs::status(path / "snmp.conf").permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
#endif
        // Two at once get folders of their own.
        PrivateConfig other(content);
        EXPECT_NE(other.dir(), dir);
    }
    EXPECT_FALSE(fs::exists(fs::u8path(dir)));

    PrivateConfig none("");
    EXPECT_TRUE(none.dir().empty());
}

TEST(SnmpPrivateConfig, SearchPathPutsThePrivateFolderLast) {
#ifdef _WIN32
    const char sep = ';';
    const std::string defaults = "C:/usr/etc/snmp;C:/usr/share/snmp";
#else
    const char sep = ':';
    const std::string defaults = "/etc/snmp:/usr/share/snmp:/usr/local/etc/snmp:/usr/local/share/snmp";
#endif
    const std::string own = "PRIVATE";
    EXPECT_EQ(snmp_config_path({{"SNMPCONFPATH", "/opt/snmp"}}, own), "/opt/snmp" + std::string(1, sep) + own);
    EXPECT_EQ(snmp_config_path({{"SNMPCONFPATH", ""}}, own).rfind(defaults, 0), 0u);
    const std::string without_home = snmp_config_path({}, own);
    EXPECT_EQ(without_home, defaults + sep + own);
}

}  // namespace
}  // namespace qv::snmp::detail
