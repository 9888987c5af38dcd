/*
 * Puts SNMP settings into an snmp.conf of their own in a new private directory, using the core
 * file helpers, and builds the search path in the form the running system expects. Both paths are
 * kept as members so that the destructor and a failing constructor share one cleanup.
 */
#include "snmp/private_config.h"

#include <cerrno>
#include <stdexcept>

#include "core/env.h"
#include "core/file.h"
#include "core/fs.h"

namespace qv::snmp::detail {

PrivateConfig::PrivateConfig(const std::string& content) {
    if (content.empty()) return;
    std::string error;
    auto dir = make_private_temp_directory("qv-snmp.", error);
    if (!dir) throw std::runtime_error("cannot create private SNMP directory: " + error);
    // Recorded before the file is attempted, so that fail can remove the directory if that goes
    // wrong.
    dir_ = *dir;
    file_ = dir_ + PATH_SEPARATOR + "snmp.conf";
    const int fd = create_private_file(file_);
    if (fd < 0) fail("cannot create private SNMP configuration", errno);
    if (!write_all(fd, content.data(), content.size())) {
        // Saved first, as closing the file may change errno.
        const int e = errno;
        close_file(fd);
        fail("cannot write private SNMP configuration", e);
    }
    close_file(fd);
}

PrivateConfig::~PrivateConfig() { remove(); }

void PrivateConfig::fail(const char* what, int error) {
    std::string text = std::string(what) + ": " + errno_text(error);
    // The destructor does not run for a constructor that throws, so the cleanup is done here.
    remove();
    throw std::runtime_error(text);
}

void PrivateConfig::remove() {
    // The file goes first, since a directory must be empty to be removed.
    if (!file_.empty()) remove_file(file_);
    if (!dir_.empty()) remove_directory(dir_);
    file_.clear();
    dir_.clear();
}

std::string snmp_config_path(const Environment& env, const std::string& private_dir) {
    if (is_windows()) {
        // net-snmp for Windows separates the folders with ';' and, built with
        // its default prefix, looks in c:/usr.
        auto it = env.find("SNMPCONFPATH");
        std::string path = it != env.end() && !it->second.empty() ? it->second : "C:/usr/etc/snmp;C:/usr/share/snmp";
        return path + ";" + private_dir;
    }
    std::string path;
    auto it = env.find("SNMPCONFPATH");
    if (it != env.end() && !it->second.empty()) {
        // A set SNMPCONFPATH replaces the default folders and the one under HOME; an empty one
        // counts as unset.
        path = it->second;
    } else {
        path = "/etc/snmp:/usr/share/snmp:/usr/local/etc/snmp:/usr/local/share/snmp";
        auto home = env.find("HOME");
        if (home != env.end() && !home->second.empty()) path += ":" + home->second + "/.snmp";
    }
    return path + ":" + private_dir;
}

}  // namespace qv::snmp::detail
