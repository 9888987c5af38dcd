#pragma once
// The floor of collection: what it costs only to read the files the
// collectors read (open, read to the end, close; directories listed), with
// no parsing. The files are those opened while a recording is on: the
// bench's own definitions of open/openat/fopen/opendir note each path and
// hand the call on to the C library. A file the collectors keep open between
// cycles and read only when it changes (the mounts table, whose change the
// kernel signals through poll) is not opened in a cycle, so it is not part of
// the floor either.
#include <string>
#include <vector>

namespace qv::bench {

struct FileRead {
    std::string path;
    bool directory = false;
};

// Notes every path opened for reading from now on (any thread).
void start_file_recording();
// Ends the recording: the paths in first-open order, each once.
std::vector<FileRead> stop_file_recording();

// Opens, reads to the end and closes every file (lists every directory)
// once; the number of bytes read. Paths that are gone are skipped.
std::size_t read_all(const std::vector<FileRead>& files);

}  // namespace qv::bench
