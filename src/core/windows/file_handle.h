#pragma once
// A kernel handle (CreateFileW and the like) closed when it goes out of scope.
#include <windows.h>

#include <memory>

namespace qv {

struct FileHandleCloser {
    void operator()(HANDLE h) const {
        if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    }
};
using FileHandle = std::unique_ptr<void, FileHandleCloser>;

}  // namespace qv
