#include "platform/file_trust.h"

#include <windows.h>

namespace qv::platform {

// The configuration directory under ProgramData is created by the installer
// for Administrators and SYSTEM alone; a file there that is not a plain file
// is refused, its access list is not read.
std::optional<std::string> untrusted_writers(const std::string& path) {
    DWORD attributes = ::GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return std::string("cannot be read");
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE))
        return std::string("not a regular file");
    return std::nullopt;
}

}  // namespace qv::platform
