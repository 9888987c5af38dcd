#pragma once
// A named pipe server for tests (Windows only): serves one connection at a
// time on a thread, records each request line and answers as told.
#ifdef _WIN32

#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::test {

// One answer of the pipe server: `bytes` written as they are (all at once,
// or one at a time `dribble_ms` apart), then the pipe held open for
// `hold_ms` before it is closed.
struct PipeReply {
    std::string bytes;
    int dribble_ms = 0;
    int hold_ms = 0;
};

// A named pipe server on a thread: serves one connection at a time, reads
// the request head, records its request line and answers as `handler` says.
class PipeServer {
public:
    using Handler = std::function<PipeReply(const std::string& path)>;
    explicit PipeServer(Handler handler) : handler_(std::move(handler)) {
        static std::atomic<int> serial{0};
        name_ = "\\\\.\\pipe\\qv-test-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(serial++);
        // The first instance exists before the constructor returns.
        pipe_ = create();
        thread_ = std::thread([this] { serve(); });
    }
    ~PipeServer() {
        stop_ = true;
        // Unblocks a ConnectNamedPipe that waits for a client.
        HANDLE h = ::CreateFileA(name_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
        thread_.join();
    }
    const std::string& name() const { return name_; }
    std::string url() const {
        std::string out = "npipe://" + name_;
        for (auto& c : out) c = c == '\\' ? '/' : c;
        return out;
    }
    std::vector<std::string> requests() const {
        std::lock_guard<std::mutex> guard(lock_);
        return requests_;
    }

private:
    HANDLE create() const {
        return ::CreateNamedPipeA(name_.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                  PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, nullptr);
    }
    void serve() {
        while (!stop_) {
            HANDLE pipe = pipe_ != INVALID_HANDLE_VALUE ? pipe_ : create();
            pipe_ = INVALID_HANDLE_VALUE;
            if (pipe == INVALID_HANDLE_VALUE) return;
            if (!::ConnectNamedPipe(pipe, nullptr) && ::GetLastError() != ERROR_PIPE_CONNECTED) {
                ::CloseHandle(pipe);
                continue;
            }
            // The next instance listens before this one is answered: a client
            // never finds the pipe gone between two exchanges.
            if (!stop_) pipe_ = create();
            if (!stop_) answer(pipe);
            ::FlushFileBuffers(pipe);
            ::DisconnectNamedPipe(pipe);
            ::CloseHandle(pipe);
        }
        if (pipe_ != INVALID_HANDLE_VALUE) ::CloseHandle(pipe_);
    }
    void answer(HANDLE pipe) {
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            DWORD n = 0;
            if (!::ReadFile(pipe, buf, sizeof buf, &n, nullptr) || n == 0) return;
            head.append(buf, n);
        }
        const std::string line = head.substr(0, head.find("\r\n"));
        {
            std::lock_guard<std::mutex> guard(lock_);
            requests_.push_back(line);
        }
        // "GET /path HTTP/1.1"
        const auto first = line.find(' ');
        const std::string path = line.substr(first + 1, line.rfind(' ') - first - 1);
        const PipeReply reply = handler_(path);
        DWORD written = 0;
        if (reply.dribble_ms == 0) {
            ::WriteFile(pipe, reply.bytes.data(), static_cast<DWORD>(reply.bytes.size()), &written, nullptr);
        } else {
            for (char c : reply.bytes) {
                if (stop_ || !::WriteFile(pipe, &c, 1, &written, nullptr)) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(reply.dribble_ms));
            }
        }
        for (int waited = 0; waited < reply.hold_ms && !stop_; waited += 20)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    Handler handler_;
    std::string name_;
    HANDLE pipe_ = INVALID_HANDLE_VALUE;
    std::atomic<bool> stop_{false};
    mutable std::mutex lock_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace qv::test

#endif  // _WIN32
