// The command runner on Windows: CreateProcessW with a command line quoted by
// the rules of CommandLineToArgvW, the outputs through overlapped named pipes
// read by this one thread (no dead-lock when the child fills one of them),
// and a job object that holds the child and everything it starts, so that a
// time-out, the exit request or the end of the run ends the whole tree.
#include "core/subprocess_utils.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/deadline.h"
#include "core/windows/windows_text.h"

namespace qv {
namespace {

using Status = CommandResult::Status;

class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) reset(std::exchange(other.h_, nullptr));
        return *this;
    }
    ~Handle() { reset(); }
    void reset(HANDLE h = nullptr) {
        if (valid()) ::CloseHandle(h_);
        h_ = h;
    }
    bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return h_; }

private:
    HANDLE h_ = nullptr;
};

// Names of the environment are compared as Windows compares them: ordinal,
// without regard to case.
int compare_names(const std::wstring& a, const std::wstring& b) {
    return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) -
           CSTR_EQUAL;
}

bool same_name(std::string_view a, std::string_view b) {
    return compare_names(widen(a), widen(b)) == 0;
}

std::wstring upper(std::wstring text) {
    if (!text.empty()) ::CharUpperBuffW(text.data(), static_cast<DWORD>(text.size()));
    return text;
}

// The value of `name` in `env`: the exact name first, then any spelling.
const std::string* lookup(const Environment& env, const std::string& name) {
    if (auto it = env.find(name); it != env.end()) return &it->second;
    for (const auto& [key, value] : env)
        if (same_name(key, name)) return &value;
    return nullptr;
}

std::wstring agent_variable(const wchar_t* name) {
    DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
    if (size == 0) return {};
    std::wstring value(size, L'\0');
    DWORD n = ::GetEnvironmentVariableW(name, value.data(), size);
    value.resize(n < size ? n : 0);
    return value;
}

std::string windows_error_text(DWORD code) {
    wchar_t* text = nullptr;
    DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                               nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message = n > 0 ? narrow(std::wstring_view(text, n)) : std::string();
    if (text) ::LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ' ||
                                message.back() == '.'))
        message.pop_back();
    if (message.empty()) message = "Unknown error";
    return fmt::format("WinError {}: {}", code, message);
}

// The failure of a start, in the forms the Linux runner gives.
CommandResult start_failure(DWORD code, const std::string& program) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return detail::failure(Status::not_found, "ENOENT: No such file or directory: '" + program + "'");
        case ERROR_ACCESS_DENIED:
            return detail::failure(Status::failed_to_start, "EACCES: Permission denied: '" + program + "'");
        case ERROR_BAD_EXE_FORMAT:
        case ERROR_EXE_MACHINE_TYPE_MISMATCH:
            return detail::failure(Status::failed_to_start, "ENOEXEC: Exec format error: '" + program + "'");
        default: return detail::failure(Status::failed_to_start, windows_error_text(code) + ": '" + program + "'");
    }
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string::npos) end = text.size();
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

bool has_directory_part(const std::string& name) {
    return name.find_first_of("/\\") != std::string::npos || (name.size() >= 2 && name[1] == ':');
}

std::string extension_of(const std::string& name) {
    std::size_t slash = name.find_last_of("/\\:");
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    return name.substr(dot);
}

std::vector<std::string> extensions(const std::string& pathext) {
    std::vector<std::string> list;
    for (auto& ext : split(pathext.empty() ? ".COM;.EXE;.BAT;.CMD" : pathext, ';'))
        if (!ext.empty()) list.push_back(ext);
    return list;
}

// The names to try for `name`: itself when its extension is one of PATHEXT,
// else the name with each extension of PATHEXT in turn.
std::vector<std::string> candidates(const std::string& name, const std::string& pathext) {
    const auto list = extensions(pathext);
    const std::string ext = extension_of(name);
    if (!ext.empty())
        for (const auto& e : list)
            if (same_name(e, ext)) return {name};
    std::vector<std::string> names;
    for (const auto& e : list) names.push_back(name + e);
    return names;
}

bool is_file(const std::wstring& path) {
    DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::string search_directory(const std::string& dir, const std::string& file) {
    const std::wstring wdir = widen(dir), wfile = widen(file);
    std::wstring found(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        DWORD n = ::SearchPathW(wdir.c_str(), wfile.c_str(), nullptr, static_cast<DWORD>(found.size()), found.data(),
                                nullptr);
        if (n == 0) return {};
        if (n < found.size()) {
            found.resize(n);
            return is_file(found) ? narrow(found) : std::string();
        }
        found.assign(n, L'\0');
    }
    return {};
}

std::string find_on_path(const std::string& name, const std::string& path_env, const std::string& pathext) {
    if (name.empty()) return {};
    const auto names = candidates(name, pathext);
    for (std::string dir : split(path_env, ';')) {
        if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
        // An empty entry would mean the working directory: never search it.
        if (dir.empty()) continue;
        for (const auto& candidate : names) {
            std::string found = search_directory(dir, candidate);
            if (!found.empty()) return found;
        }
    }
    return {};
}

std::string default_path() {
    wchar_t system[MAX_PATH], windows[MAX_PATH];
    UINT s = ::GetSystemDirectoryW(system, MAX_PATH);
    UINT w = ::GetWindowsDirectoryW(windows, MAX_PATH);
    if (s == 0 || s >= MAX_PATH || w == 0 || w >= MAX_PATH) return "C:\\Windows\\system32;C:\\Windows";
    const std::string sys = narrow(std::wstring_view(system, s)), win = narrow(std::wstring_view(windows, w));
    return sys + ";" + win + ";" + sys + "\\Wbem";
}

bool is_batch_file(const std::string& path) {
    const std::string ext = extension_of(path);
    return same_name(ext, ".bat") || same_name(ext, ".cmd");
}

// The environment block of CreateProcessW: the child's variables, each of
// WINDOWS_REQUIRED_ENV_VARS it lacks from the agent's own environment, sorted
// as Windows sorts them; of two spellings of one name the first in the map's
// order (upper case before lower) is kept.
std::wstring environment_block(const Environment& env) {
    std::vector<std::pair<std::wstring, std::wstring>> entries;
    auto add = [&](const std::wstring& name, const std::wstring& value) {
        if (name.empty() || name.find(L'=', 1) != std::wstring::npos || name.find(L'\0') != std::wstring::npos ||
            value.find(L'\0') != std::wstring::npos)
            return;
        for (const auto& entry : entries)
            if (compare_names(entry.first, name) == 0) return;
        entries.emplace_back(name, value);
    };
    for (const auto& [name, value] : env) add(widen(name), widen(value));
    for (const char* name : WINDOWS_REQUIRED_ENV_VARS) {
        const std::wstring wname = widen(name);
        if (::GetEnvironmentVariableW(wname.c_str(), nullptr, 0) > 0) add(wname, agent_variable(wname.c_str()));
    }
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return compare_names(a.first, b.first) < 0; });
    std::wstring block;
    for (const auto& [name, value] : entries) {
        block += name;
        block += L'=';
        block += value;
        block += L'\0';
    }
    if (block.empty()) block += L'\0';
    block += L'\0';
    return block;
}

// The read end of one output: an overlapped named pipe (anonymous pipes have
// no overlapped reads) whose write end the child inherits.
class PipeReader {
public:
    PipeReader() = default;
    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;
    ~PipeReader() { cancel(); }

    // Creates the pipe; `write_end` gets the inheritable write end. Returns
    // 0 or the Win32 error.
    DWORD open(Handle& write_end) {
        static std::atomic<unsigned long> counter{0};
        LARGE_INTEGER ticks{};
        ::QueryPerformanceCounter(&ticks);
        wchar_t name[128];
        std::swprintf(name, 128, L"\\\\.\\pipe\\quorvanta-agent-%lu-%lu-%llx", ::GetCurrentProcessId(), ++counter,
                      static_cast<unsigned long long>(ticks.QuadPart));
        pipe_.reset(::CreateNamedPipeW(name, PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                       0, sizeof buf_, 0, nullptr));
        if (!pipe_.valid()) return ::GetLastError();
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        write_end.reset(::CreateFileW(name, GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!write_end.valid()) return ::GetLastError();
        event_.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!event_.valid()) return ::GetLastError();
        open_ = true;
        return 0;
    }

    bool open() const { return open_; }
    bool pending() const { return pending_; }
    HANDLE event() const { return event_.get(); }

    // Issues the next read (a read that completes at once sets the event too).
    void start() {
        if (!open_ || pending_) return;
        overlapped_ = OVERLAPPED{};
        overlapped_.hEvent = event_.get();
        if (!::ReadFile(pipe_.get(), buf_, sizeof buf_, nullptr, &overlapped_) && ::GetLastError() != ERROR_IO_PENDING) {
            open_ = false;  // ERROR_BROKEN_PIPE: every write end is closed
            return;
        }
        pending_ = true;
    }

    // Takes a finished read into `sink` and issues the next one.
    void collect(std::string& sink, std::size_t max, bool& truncated) {
        if (!pending_ || ::WaitForSingleObject(event_.get(), 0) != WAIT_OBJECT_0) return;
        DWORD n = 0;
        BOOL ok = ::GetOverlappedResult(pipe_.get(), &overlapped_, &n, FALSE);
        if (!ok && ::GetLastError() == ERROR_IO_INCOMPLETE) return;
        pending_ = false;
        if (!ok) {
            open_ = false;
            return;
        }
        detail::append_bounded(sink, buf_, n, max, truncated);
        start();
    }

    // Ends a read in flight before the buffer goes.
    void cancel() {
        if (pending_) {
            ::CancelIoEx(pipe_.get(), &overlapped_);
            DWORD n = 0;
            ::GetOverlappedResult(pipe_.get(), &overlapped_, &n, TRUE);
            pending_ = false;
        }
        open_ = false;
    }

private:
    Handle pipe_;
    Handle event_;
    OVERLAPPED overlapped_{};
    bool open_ = false;
    bool pending_ = false;
    char buf_[65536];
};

// An inheritable copy of one of the agent's standard handles, or of NUL when
// the agent has none (a service).
Handle inheritable_std_handle(DWORD which, DWORD access) {
    HANDLE own = ::GetStdHandle(which);
    HANDLE copy = nullptr;
    if (own && own != INVALID_HANDLE_VALUE &&
        ::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
        return Handle(copy);
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return Handle(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
}

// The list of handles the child inherits (no other inheritable handle of the
// agent, such as the pipes of a run on another thread, reaches it).
class InheritList {
public:
    explicit InheritList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        memory_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(memory_.data());
        if (size == 0 || !::InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
        initialised_ = true;
        if (::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                        handles_.size() * sizeof(HANDLE), nullptr, nullptr))
            list_ = list;
    }
    ~InheritList() {
        if (initialised_) ::DeleteProcThreadAttributeList(reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(memory_.data()));
    }
    InheritList(const InheritList&) = delete;
    InheritList& operator=(const InheritList&) = delete;
    // None when the list could not be made (the child then inherits every
    // inheritable handle, as CreateProcessW does without a list).
    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

private:
    std::vector<HANDLE> handles_;
    std::vector<char> memory_;
    bool initialised_ = false;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// A job that kills every process in it when its last handle closes.
Handle make_job() {
    Handle job(::CreateJobObjectW(nullptr, nullptr));
    if (!job.valid()) return Handle();
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &info, sizeof info)) return Handle();
    return job;
}

}  // namespace

Environment get_clean_env() {
    Environment env;
    wchar_t* block = ::GetEnvironmentStringsW();
    if (!block) return env;
    for (const wchar_t* p = block; *p; p += std::wcslen(p) + 1) {
        std::wstring_view entry(p);
        // "=C:=C:\dir" and the like: the working directory of each drive.
        if (entry.front() == L'=') continue;
        std::size_t eq = entry.find(L'=');
        if (eq == std::wstring_view::npos) continue;
        // Windows names know no case: one spelling, upper case, so that a
        // caller that sets env["PATH"] replaces the agent's "Path".
        env.emplace(narrow(upper(std::wstring(entry.substr(0, eq)))), narrow(entry.substr(eq + 1)));
    }
    ::FreeEnvironmentStringsW(block);
    detail::remove_loader_variables(env);
    return env;
}

std::string find_program(const std::string& name, const std::string& path_env, bool* denied) {
    if (denied) *denied = false;
    return find_on_path(name, path_env, narrow(agent_variable(L"PATHEXT")));
}

std::vector<std::string> sudo_command(std::vector<std::string> cmd) {
    // No sudo on Windows: the agent's service account holds the rights its
    // tools need, so a privileged command runs as it is.
    return cmd;
}

CommandResult run_command(const std::vector<std::string>& cmd, const RunOptions& options) {
    using detail::failure;
    if (auto refused = detail::refuse_to_start(cmd)) return std::move(*refused);

    const Environment env = options.env ? *options.env : get_clean_env();
    const std::string* pathext_env = lookup(env, "PATHEXT");
    const std::string pathext = pathext_env ? *pathext_env : narrow(agent_variable(L"PATHEXT"));

    std::string program;
    if (!has_directory_part(cmd[0])) {
        const std::string* path = lookup(env, "PATH");
        program = find_on_path(cmd[0], path ? *path : default_path(), pathext);
        if (program.empty()) return failure(Status::not_found, "ENOENT: No such file or directory: '" + cmd[0] + "'");
    } else {
        program = cmd[0];
        if (!is_file(widen(program)))
            for (const auto& candidate : candidates(cmd[0], pathext))
                if (is_file(widen(candidate))) {
                    program = candidate;
                    break;
                }
    }
    // cmd.exe runs a batch file and reads its arguments as a command line of
    // its own: that would be a shell.
    if (is_batch_file(program))
        return failure(Status::failed_to_start,
                       "EINVAL: batch files are not run, their arguments would pass through cmd.exe: '" + cmd[0] + "'");

    const auto line = detail::windows_command_line(cmd);
    if (!line) return failure(Status::failed_to_start, "EINVAL: a quote in the program name or a NUL byte: '" + cmd[0] + "'");
    std::wstring command_line = widen(*line);
    const std::wstring application = widen(program);
    std::wstring block = environment_block(env);

    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle input(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                               nullptr));
    if (!input.valid()) return start_failure(::GetLastError(), cmd[0]);
    PipeReader out, err;
    Handle out_w, err_w;
    if (options.capture_output) {
        if (DWORD e = out.open(out_w)) return start_failure(e, cmd[0]);
        if (DWORD e = err.open(err_w)) return start_failure(e, cmd[0]);
    } else {
        out_w = inheritable_std_handle(STD_OUTPUT_HANDLE, GENERIC_WRITE);
        err_w = inheritable_std_handle(STD_ERROR_HANDLE, GENERIC_WRITE);
    }

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input.get();
    startup.StartupInfo.hStdOutput = out_w.get();
    startup.StartupInfo.hStdError = err_w.get();
    std::vector<HANDLE> inherited{input.get()};
    for (HANDLE h : {out_w.get(), err_w.get()})
        if (h && h != INVALID_HANDLE_VALUE) inherited.push_back(h);
    InheritList inherit_list(inherited);
    DWORD flags = CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT;
    if (inherit_list.get()) {
        startup.lpAttributeList = inherit_list.get();
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    }

    // Suspended until it is in the job, so that nothing it starts escapes.
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags, block.data(),
                          nullptr, &startup.StartupInfo, &info))
        return start_failure(::GetLastError(), cmd[0]);
    Handle process(info.hProcess), thread(info.hThread);
    // Wine starts a program of its host system (an ELF file) outside of
    // Windows, without a process handle, its outputs not in our pipes: not
    // a Windows program, as exec on Linux refuses a Windows one.
    if (!process.valid() || !thread.valid()) return start_failure(ERROR_BAD_EXE_FORMAT, cmd[0]);
    // Without a job (none could be made, or one the agent runs in refuses a
    // nested one) the time-out ends the child alone.
    Handle job = make_job();
    if (job.valid() && !::AssignProcessToJobObject(job.get(), process.get())) job.reset();
    ::ResumeThread(thread.get());
    thread.reset();
    // The child holds its ends now; ours would keep the pipes from ending.
    input.reset();
    out_w.reset();
    err_w.reset();

    const detail::RunLimit limit(options);
    CommandResult result;
    bool exited = false, timed_out = false, stopped = false;
    out.start();
    err.start();
    while (true) {
        if (!exited && ::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) exited = true;
        if (exited && !out.open() && !err.open()) break;
        if (!exited && should_stop() && !limit.passed()) {
            stopped = true;
            timed_out = true;
            break;
        }
        long long left = limit.wait_ms();
        if (left <= 0) {
            timed_out = true;
            break;
        }
        HANDLE waits[3];
        DWORD n = 0;
        if (out.pending()) waits[n++] = out.event();
        if (err.pending()) waits[n++] = err.event();
        if (!exited) waits[n++] = process.get();
        // A failed wait (never seen) sleeps the slice instead: the loop still
        // ends on the child's end, the deadline or the exit request.
        if (n > 0 && ::WaitForMultipleObjects(n, waits, FALSE, static_cast<DWORD>(left)) == WAIT_FAILED)
            ::Sleep(static_cast<DWORD>(left));
        out.collect(result.out, options.max_output, result.truncated);
        err.collect(result.err, options.max_output, result.truncated);
    }

    if (timed_out) {
        if (job.valid()) ::TerminateJobObject(job.get(), 1);
        ::TerminateProcess(process.get(), 1);
        ::WaitForSingleObject(process.get(), 5000);
        out.cancel();
        err.cancel();
        CommandResult r = failure(Status::timed_out, limit.timeout_error(cmd[0], stopped, options));
        r.out = std::move(result.out);
        r.err = std::move(result.err);
        r.truncated = result.truncated;
        return r;
    }
    DWORD code = 0;
    ::GetExitCodeProcess(process.get(), &code);
    result.status = Status::completed;
    result.returncode = static_cast<int>(code);
    // Closing the job ends what the child left running.
    return result;
}

}  // namespace qv
