#pragma once
// Fake sudo, smartctl, nvme and mdadm on a PATH of the test's own: the tools
// replay answers the test records (mostly real outputs kept as fixtures) and
// log every call, so a test can tell which runs a collector made.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/debug.h"
#include "core/subprocess_utils.h"
#include "storage/storage_tools.h"
#include "support/fixtures.h"
#include "support/temp_dir.h"

namespace qv::test {

// The fixture `rel` under tests/fixtures/storage/.
inline std::string storage_fixture(const std::string& rel) { return read_fixture("storage/" + rel); }

class FakeTools {
public:
    FakeTools() {
        namespace fs = std::filesystem;
        const std::string bin = dir_.mkdir("bin");
        dir_.write("bin/sudo", storage_fixture("bin/sudo"));
        for (const char* tool : {"smartctl", "nvme", "mdadm"})
            dir_.write(std::string("bin/") + tool, storage_fixture("bin/fake_tool"));
        for (const auto& entry : fs::directory_iterator(bin))
            fs::permissions(entry.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        answers_ = dir_.mkdir("answers");
    }

    // The command line "<tool> <args>" answers with this output, standard
    // error and exit status.
    void answer(const std::string& command, const std::string& out, int rc = 0, const std::string& err = "") {
        const std::string key = key_of(command);
        dir_.write("answers/" + key + ".out", out);
        if (!err.empty()) dir_.write("answers/" + key + ".err", err);
        dir_.write("answers/" + key + ".rc", std::to_string(rc));
    }
    // sudo refuses every command line that already ran once: the
    // availability checks pass, the runs after them with the same command
    // line fail. (sudo without -n always fails.)
    void sudo_refuses_repeats() { dir_.write("answers/sudo-refuses-repeats", ""); }
    void sudo_allows_all() {
        std::filesystem::remove(answers_ + "/sudo-refuses-repeats");
        std::filesystem::remove(answers_ + "/sudo-seen");
    }
    // The command line never answers.
    void hang(const std::string& command) { dir_.write("answers/" + key_of(command) + ".hang", ""); }

    // Answers for a host whose tools all work and that has no devices yet.
    void tools_present() {
        answer("smartctl --version", storage_fixture("smartctl/version.txt"));
        answer("nvme version", storage_fixture("nvme/version.txt"));
        answer("mdadm --version", "", 0, storage_fixture("mdadm/version-stderr.txt"));
    }

    // The command lines run so far, "/" written as "_".
    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::ifstream in(answers_ + "/calls.log");
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    storage::ToolSettings settings(double run_timeout = 10.0, double check_timeout = 10.0) const {
        storage::ToolSettings s;
        s.env = get_clean_env();
        (*s.env)["PATH"] = dir_.path() + "/bin:/usr/bin:/bin";
        (*s.env)["QV_FAKE_TOOLS"] = answers_;
        s.run_timeout = run_timeout;
        s.check_timeout = check_timeout;
        return s;
    }

    static std::string key_of(std::string command) {
        for (auto& c : command)
            if (c == '/') c = '_';
        return command;
    }

    const TempDir& dir() const { return dir_; }

private:
    TempDir dir_;
    std::string answers_;
};

// Runs `f` as the registry does and returns the error lines it logged.
template <class F>
std::vector<std::string> errors_of(F f) {
    start_log_capture();
    f();
    return stop_log_capture();
}

}  // namespace qv::test
