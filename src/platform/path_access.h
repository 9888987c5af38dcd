#pragma once
// What the process's account may do with a path: whether it exists (and is
// a directory) and whether it may be read or written, as the capability
// checks ask. Errors are errno values (errno_text() of core/fs.h names them).
#include <string>

namespace qv::platform {

struct PathStatus {
    enum class State {
        exists,
        missing,  // no such file, or a part of the path is not a directory
        error,    // it could not be looked at; `error` says why
    };
    State state = State::missing;
    int error = 0;        // errno value of State::error
    bool is_dir = false;  // State::exists: the path (its links followed) is a directory
};

// The path's status, following symbolic links.
PathStatus path_status(const std::string& path);

enum class Access { read, write };

// Whether the process's account may read or write `path`, by the system's
// own access test. False with `err` (when given) set to the errno value.
bool may_access(const std::string& path, Access access, int* err = nullptr);

}  // namespace qv::platform
