/*
 * Puts SNMP settings into an snmp.conf of their own, in a new directory under the temporary
 * folder, and builds the search path that leads the tools there. The constructor records each path
 * as soon as it may need removing, so that a failure half way can undo what exists.
 */
#include "snmp/private_config.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs.h"

namespace qv::snmp::detail {

PrivateConfig::PrivateConfig(const std::string& content) {
    if (content.empty()) return;
    // mkdtemp replaces the six X in place, so the buffer must be writable and holds the real name
    // afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-snmp.XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("cannot create private SNMP directory: " + errno_text(errno));
    dir_ = tmpl;  // mkdtemp makes it 0700
    file_ = dir_ + "/snmp.conf";
    // O_EXCL and O_NOFOLLOW refuse a file or link already there; O_CLOEXEC keeps the descriptor
    // out of the tools started later.
    int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) fail("cannot create private SNMP configuration", errno);
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Saved before close, which may change errno.
            int e = errno;
            ::close(fd);
            fail("cannot write private SNMP configuration", e);
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

PrivateConfig::~PrivateConfig() { remove(); }

void PrivateConfig::fail(const char* what, int error) {
    std::string text = std::string(what) + ": " + errno_text(error);
    // A constructor that throws gets no destructor call, so the cleanup happens here.
    remove();
    throw std::runtime_error(text);
}

void PrivateConfig::remove() {
    if (!file_.empty()) ::unlink(file_.c_str());
    if (!dir_.empty()) ::rmdir(dir_.c_str());
    file_.clear();
    dir_.clear();
}

std::string snmp_config_path(const Environment& env, const std::string& private_dir) {
    std::string path;
    auto it = env.find("SNMPCONFPATH");
    if (it != env.end() && !it->second.empty()) {
        path = it->second;
    } else {
        path = "/etc/snmp:/usr/share/snmp:/usr/local/etc/snmp:/usr/local/share/snmp";
        auto home = env.find("HOME");
        if (home != env.end() && !home->second.empty()) path += ":" + home->second + "/.snmp";
    }
    return path + ":" + private_dir;
}

}  // namespace qv::snmp::detail
