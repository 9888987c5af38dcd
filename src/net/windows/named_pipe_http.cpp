// HTTP/1.1 over a named pipe: overlapped reads and writes, waited for in
// slices so that the time limits and cancellation are seen soon.
#include "net/windows/named_pipe_http.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "core/deadline.h"
#include "core/windows/win32_error.h"
#include "core/windows/windows_text.h"
#include "net/http_detail.h"
#include "net/http_stream.h"

namespace qv::net::detail {
namespace {

using Steady = std::chrono::steady_clock;

// The longest single wait, so that cancellation and the exit request are
// seen soon.
constexpr DWORD WAIT_SLICE_MS = 100;
constexpr DWORD READ_CHUNK = 16 * 1024;

class OwnedHandle {
public:
    explicit OwnedHandle(HANDLE h = nullptr) : h_(h) {}
    ~OwnedHandle() {
        if (h_ && h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
    }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    HANDLE get() const { return h_; }

private:
    HANDLE h_;
};

enum class Outcome { done, end_of_stream, failed, cancelled, stalled, timed_out };

// The time limits of one exchange: `stall` seconds without progress, `total`
// seconds for all of it (0: none).
class ExchangeClock {
public:
    ExchangeClock(double stall, double total) : start_(Steady::now()), stall_(stall), total_(total) {}
    double elapsed() const { return std::chrono::duration<double>(Steady::now() - start_).count(); }
    // What ends a wait that began at `since`, if anything.
    std::optional<Outcome> expired(Steady::time_point since, const HttpRequest& request) const {
        if (cancel_requested(request)) return Outcome::cancelled;
        if (total_ > 0 && elapsed() >= total_) return Outcome::timed_out;
        if (std::chrono::duration<double>(Steady::now() - since).count() >= stall_) return Outcome::stalled;
        return std::nullopt;
    }

private:
    Steady::time_point start_;
    double stall_;
    double total_;
};

// The errors of a read after the server closed its end (or disconnected it).
bool closed_by_peer(DWORD error) {
    return error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF || error == ERROR_PIPE_NOT_CONNECTED;
}

// One overlapped read or write on the pipe, waited for in slices.
Outcome transfer(HANDLE pipe, HANDLE event, bool write, char* data, DWORD size, DWORD& moved, DWORD& error,
                 const ExchangeClock& clock, const HttpRequest& request) {
    // A peer that keeps sending never lets a wait run out: the total time
    // and cancellation are checked before every transfer as well.
    if (auto end = clock.expired(Steady::now(), request); end && *end != Outcome::stalled) return *end;
    OVERLAPPED ov{};
    ov.hEvent = event;
    ::ResetEvent(event);
    moved = 0;
    const BOOL started = write ? ::WriteFile(pipe, data, size, nullptr, &ov) : ::ReadFile(pipe, data, size, nullptr, &ov);
    if (!started) {
        error = ::GetLastError();
        if (closed_by_peer(error)) return write ? Outcome::failed : Outcome::end_of_stream;
        if (error != ERROR_IO_PENDING && error != ERROR_MORE_DATA) return Outcome::failed;
    }
    const auto since = Steady::now();
    while (::WaitForSingleObject(event, WAIT_SLICE_MS) == WAIT_TIMEOUT) {
        if (auto end = clock.expired(since, request)) {
            ::CancelIoEx(pipe, &ov);
            DWORD ignored = 0;
            ::GetOverlappedResult(pipe, &ov, &ignored, TRUE);  // the buffer is ours again
            return *end;
        }
    }
    if (!::GetOverlappedResult(pipe, &ov, &moved, FALSE)) {
        error = ::GetLastError();
        if (error == ERROR_MORE_DATA) return Outcome::done;  // a message pipe: the rest comes with the next read
        if (closed_by_peer(error)) return write ? Outcome::failed : Outcome::end_of_stream;
        return Outcome::failed;
    }
    if (!write && moved == 0) return Outcome::end_of_stream;
    return Outcome::done;
}

}  // namespace

HttpResponse pipe_http_request(const std::string& pipe, const HttpRequest& request) {
    HttpResponse response;
    response.error = header_error(request.headers);
    if (!response.error.empty()) return response;
    const TimeLimits limits = time_limits(request);
    if (!limits.error.empty()) {
        response.error = limits.error;
        return response;
    }
    const ExchangeClock clock(limits.connect, limits.total);
    const std::wstring name = widen(pipe);

    // Open the pipe; a busy server (every instance taken) is waited for.
    HANDLE opened = INVALID_HANDLE_VALUE;
    while (true) {
        if (cancel_requested(request)) {
            response.error = CANCELLED_ERROR;
            return response;
        }
        opened = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (opened != INVALID_HANDLE_VALUE) break;
        const DWORD error = ::GetLastError();
        if (error != ERROR_PIPE_BUSY) {
            response.error = "Failed to connect to " + pipe + ": " + win32_error_text(error);
            return response;
        }
        const double left = std::min(limits.connect, limits.total > 0 ? limits.total : limits.connect) - clock.elapsed();
        if (left <= 0) {
            response.error = "Failed to connect to " + pipe + ": Timed out";
            return response;
        }
        ::WaitNamedPipeW(name.c_str(), std::min<DWORD>(WAIT_SLICE_MS, static_cast<DWORD>(left * 1000) + 1));
    }
    OwnedHandle handle(opened);
    OwnedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event.get()) {
        response.error = "Cannot create an event: " + win32_error_text(::GetLastError());
        return response;
    }
    response.connected = true;
    if (request.on_connected) {
        try {
            request.on_connected();
        } catch (...) {
        }
    }

    auto failure = [&](Outcome outcome, DWORD error, const char* what) {
        HttpResponse out;
        out.connected = true;
        switch (outcome) {
            case Outcome::cancelled: out.error = CANCELLED_ERROR; break;
            case Outcome::stalled: out.error = stalled_error(request.timeout); break;
            case Outcome::timed_out:
                out.error = "Operation timed out after " +
                            std::to_string(static_cast<long long>(clock.elapsed() * 1000)) + " milliseconds";
                break;
            default: out.error = std::string(what) + " " + pipe + ": " + win32_error_text(error); break;
        }
        return out;
    };

    std::string text = http_request_text(request);
    for (std::size_t at = 0; at < text.size();) {
        DWORD moved = 0, error = 0;
        const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(text.size() - at, 1u << 20));
        Outcome outcome = transfer(handle.get(), event.get(), true, text.data() + at, piece, moved, error, clock, request);
        if (outcome != Outcome::done) return failure(outcome, error, "Failed to send to");
        at += moved;
    }

    HttpReplyReader reader(request.max_reply);
    std::string buffer(READ_CHUNK, '\0');
    while (!reader.complete() && !reader.failed()) {
        DWORD moved = 0, error = 0;
        Outcome outcome = transfer(handle.get(), event.get(), false, buffer.data(), READ_CHUNK, moved, error, clock, request);
        if (outcome == Outcome::end_of_stream) {
            reader.finish();
            break;
        }
        if (outcome != Outcome::done) return failure(outcome, error, "Failed to receive from");
        reader.feed(std::string_view(buffer.data(), moved));
    }
    response = reader.take();
    response.connected = true;
    return response;
}

}  // namespace qv::net::detail
