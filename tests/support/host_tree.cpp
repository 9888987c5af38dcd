// needs: linux sh unix-sockets
#include "support/host_tree.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace qv::test {

void make_dirs(const std::string& path, mode_t mode) {
    size_t pos = 0;
    // Creates one more level per pass: "/a/b" gives "/a", then "/a/b" once no slash is left. The
    // search starts at index 1, which skips a leading slash. An existing directory makes mkdir
    // fail harmlessly, so its result is not checked.
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        std::string cur = path.substr(0, pos);
        if (!cur.empty()) ::mkdir(cur.c_str(), mode);
    }
}

// Replaces any existing content. The mode is set by a separate chmod because the umask would
// otherwise mask the permissions.
void write_file(const std::string& path, const std::string& content, mode_t mode) {
    auto slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) make_dirs(path.substr(0, slash));
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) throw std::runtime_error("cannot write " + path);
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
    ::chmod(path.c_str(), mode);
}

void write_tool(const std::string& bin_dir, const std::string& name, const std::string& body) {
    // The shebang and the execute bits let the body run as a command found through PATH.
    write_file(bin_dir + "/" + name, "#!/bin/sh\n" + body + "\n", 0755);
}

void make_socket(const std::string& path, mode_t mode) {
    make_dirs(path.substr(0, path.rfind('/')));
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    // Binding creates the socket file, which stays after the descriptor is closed, though nothing
    // listens on it. A path that already exists makes bind fail.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot bind " + path);
    }
    ::close(fd);
    ::chmod(path.c_str(), mode);
}

}  // namespace qv::test
