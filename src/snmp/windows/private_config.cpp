#include "snmp/private_config.h"

#include <windows.h>
#include <sddl.h>

#include <stdexcept>

#include "core/machine_id.h"
#include "core/windows/win32_error.h"
#include "core/windows_text.h"

namespace qv::snmp::detail {

namespace {

// The SID of the account the agent runs as ("S-1-5-21-..."); empty when the
// token cannot be read.
std::wstring account_sid() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::wstring out;
    std::string buffer(size, '\0');
    if (size > 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        wchar_t* text = nullptr;
        if (::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
            out = text;
            ::LocalFree(text);
        }
    }
    ::CloseHandle(token);
    return out;
}

// Full control for the agent's account and the system, nothing inherited
// from the temporary folder. The account is named by its SID: the Owner
// Rights SID would leave an administrator's files to the Administrators
// group, and Wine keeps only the owner's and the system's entries.
std::wstring private_dacl() {
    const std::wstring sid = account_sid();
    if (sid.empty()) throw std::runtime_error("cannot create private SNMP directory: the account's SID is unknown");
    return L"D:P(A;OICI;FA;;;" + sid + L")(A;OICI;FA;;;SY)";
}

// A fresh name under the temporary folder: qv-snmp.<16 hex digits>.
std::wstring fresh_directory_name() {
    wchar_t temp[MAX_PATH + 1];
    DWORD n = ::GetTempPathW(MAX_PATH + 1, temp);
    if (n == 0 || n > MAX_PATH) throw std::runtime_error("cannot create private SNMP directory: no temporary folder");
    unsigned char bytes[8];
    if (!qv::detail::random_bytes(bytes, sizeof bytes))
        throw std::runtime_error("cannot create private SNMP directory: no random source");
    static constexpr wchar_t HEX[] = L"0123456789abcdef";
    std::wstring name(temp, n);
    if (name.back() != L'\\') name += L'\\';
    name += L"qv-snmp.";
    for (unsigned char b : bytes) {
        name += HEX[b >> 4];
        name += HEX[b & 0xf];
    }
    return name;
}

}  // namespace

PrivateConfig::PrivateConfig(const std::string& content) {
    if (content.empty()) return;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(private_dacl().c_str(), SDDL_REVISION_1, &descriptor, nullptr))
        throw std::runtime_error("cannot create private SNMP directory: " + win32_error_text(::GetLastError()));
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    std::wstring dir = fresh_directory_name();
    const BOOL made = ::CreateDirectoryW(dir.c_str(), &attributes);
    const DWORD made_error = ::GetLastError();
    if (!made) {
        ::LocalFree(descriptor);
        throw std::runtime_error("cannot create private SNMP directory: " + win32_error_text(made_error));
    }
    dir_ = narrow(dir);
    std::wstring file = dir + L"\\snmp.conf";
    file_ = narrow(file);
    HANDLE handle = ::CreateFileW(file.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    const DWORD open_error = ::GetLastError();
    ::LocalFree(descriptor);
    if (handle == INVALID_HANDLE_VALUE) {
        file_.clear();
        fail("cannot create private SNMP configuration", static_cast<int>(open_error));
    }
    std::size_t done = 0;
    while (done < content.size()) {
        DWORD written = 0;
        const auto piece = static_cast<DWORD>(std::min<std::size_t>(content.size() - done, 1u << 20));
        if (!::WriteFile(handle, content.data() + done, piece, &written, nullptr) || written == 0) {
            const DWORD e = ::GetLastError();
            ::CloseHandle(handle);
            fail("cannot write private SNMP configuration", static_cast<int>(e));
        }
        done += written;
    }
    ::CloseHandle(handle);
}

PrivateConfig::~PrivateConfig() { remove(); }

// `error` is a Win32 error code here.
void PrivateConfig::fail(const char* what, int error) {
    std::string text = std::string(what) + ": " + win32_error_text(static_cast<unsigned long>(error));
    remove();
    throw std::runtime_error(text);
}

void PrivateConfig::remove() {
    if (!file_.empty()) ::DeleteFileW(widen(file_).c_str());
    if (!dir_.empty()) ::RemoveDirectoryW(widen(dir_).c_str());
    file_.clear();
    dir_.clear();
}

std::string snmp_config_path(const Environment& env, const std::string& private_dir) {
    // net-snmp for Windows separates the folders with ';' and, built with its
    // default prefix, looks in c:/usr.
    auto it = env.find("SNMPCONFPATH");
    std::string path = it != env.end() && !it->second.empty() ? it->second : "C:/usr/etc/snmp;C:/usr/share/snmp";
    return path + ";" + private_dir;
}

}  // namespace qv::snmp::detail
