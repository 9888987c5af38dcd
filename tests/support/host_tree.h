#pragma once
// Building a host tree in a scratch directory: files, directories, sockets
// and fake programs.
#include <sys/types.h>

#include <string>

namespace qv::test {

// Creates `path` and every missing parent with `mode`.
void make_dirs(const std::string& path, mode_t mode = 0755);

// Writes `content` to `path` (parents created) and gives it `mode`.
void write_file(const std::string& path, const std::string& content, mode_t mode = 0644);

// A fake program: a /bin/sh script that prints and exits as the real one would.
void write_tool(const std::string& bin_dir, const std::string& name, const std::string& body);

// A listening unix-domain socket at `path` (closed again; the node stays).
void make_socket(const std::string& path, mode_t mode);

}  // namespace qv::test
