#pragma once
// A helper process of the benchmark (the development API, dnsmasq, psutil):
// started from an argument vector, no shell.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qv::bench {

// A server started for the run: argument vector, no shell, killed with this
// process (parent-death signal) and stopped by the destructor.
class Server {
public:
    // `first_line`: wait (up to 10 s) for a first line on its standard
    // output and keep it.
    Server(const std::vector<std::string>& argv, bool first_line) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::signal(SIGPIPE, SIG_DFL);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(out[1], 1);
            ::dup2(null, 2);
            ::dup2(null, 0);
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(out[1]);
        out_ = out[0];
        if (!first_line) return;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (line_.find('\n') == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd p{out_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buf[256];
            ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) break;
            line_.append(buf, static_cast<size_t>(n));
        }
    }
    ~Server() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            for (int i = 0; i < 50; ++i) {
                if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                    pid_ = -1;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            if (pid_ > 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
            }
        }
        if (out_ >= 0) ::close(out_);
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    pid_t pid() const { return pid_; }
    const std::string& first_line() const { return line_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string line_;
};

}  // namespace qv::bench
