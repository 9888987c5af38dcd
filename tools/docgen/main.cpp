// quorvanta-docgen: prints, or writes into a source tree, the files that
// restate the collectors' descriptors for an operator (see docgen.h).
//
//   quorvanta-docgen sudoers            the packaged sudo rules
//   quorvanta-docgen capability-table   the README's capability table
//   quorvanta-docgen write SOURCE_DIR   rewrites SOURCE_DIR/packaging/sudoers
//                                       and the table in SOURCE_DIR/README.md
#include <exception>
#include <stdexcept>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "docgen.h"

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Writes `text` to `path` unless it holds it already (so an unchanged file
// keeps its time stamp).
void update_file(const std::string& path, const std::string& text) {
    if (std::ifstream(path) && read_file(path) == text) return;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path);
    std::cout << "updated " << path << "\n";
}

int usage() {
    std::cerr << "usage: quorvanta-docgen sudoers | capability-table | write SOURCE_DIR\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace qv;
    if (argc < 2) return usage();
    const std::string command = argv[1];
    try {
        if (command == "sudoers" && argc == 2) {
            std::cout << docgen::sudoers();
        } else if (command == "capability-table" && argc == 2) {
            std::cout << docgen::capability_table();
        } else if (command == "write" && argc == 3) {
            const std::string root = argv[2];
            update_file(root + "/packaging/sudoers", docgen::sudoers());
            const std::string readme = root + "/README.md";
            update_file(readme, docgen::with_capability_table(read_file(readme), docgen::capability_table()));
        } else {
            return usage();
        }
    } catch (const std::exception& e) {
        std::cerr << "quorvanta-docgen: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
