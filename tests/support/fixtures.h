#pragma once
// Files the tests read: the captured tool outputs and /proc and /sys trees
// under tests/fixtures/, and any file a test or a peer wrote.
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#ifndef QV_SOURCE_DIR
#error "QV_SOURCE_DIR must name the source directory"
#endif

namespace qv::test {

// The path of `rel` under tests/fixtures/ ("storage/smartctl/version.txt").
inline std::string fixture_path(const std::string& rel) {
    std::string path = QV_SOURCE_DIR;
    path += "/tests/fixtures/";
    path += rel;
    return path;
}

// A file's whole content; "" when it cannot be read.
inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The content of the fixture `rel`; throws when it is missing, so that a
// misspelt name fails the test instead of feeding it an empty input.
inline std::string read_fixture(const std::string& rel) {
    std::ifstream in(fixture_path(rel), std::ios::binary);
    if (!in) throw std::runtime_error("missing fixture tests/fixtures/" + rel);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace qv::test
