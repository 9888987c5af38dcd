#pragma once
// The file helpers of core/fs.h that only the Linux build has.
#include <cstddef>
#include <string>

#include "core/fs.h"

namespace qv {

// Opens a file for reading with the checks of read_regular_file (a regular
// file of at most `max_size` bytes, a FIFO not waited for): the descriptor
// (close-on-exec), or -1 with `err` and `error` set as there.
int open_regular_file(const std::string& path, std::size_t max_size, int* err = nullptr,
                      std::string* error = nullptr);

}  // namespace qv
