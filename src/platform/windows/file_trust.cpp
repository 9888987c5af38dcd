#include "platform/file_trust.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <vector>

#include "platform/windows/file_trust_acl.h"
#include "platform/windows/win32_text.h"

namespace qv::platform {
namespace {

// Rights that let an account change what the file says or who may change it.
constexpr ACCESS_MASK WRITE_RIGHTS =
    FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// The SID of the account the agent runs under (its process token's user).
std::vector<BYTE> own_sid() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> user(size);
    std::vector<BYTE> sid;
    if (size && ::GetTokenInformation(token, TokenUser, user.data(), size, &size)) {
        PSID s = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
        sid.resize(::GetLengthSid(s));
        ::CopySid(static_cast<DWORD>(sid.size()), sid.data(), s);
    }
    ::CloseHandle(token);
    return sid;
}

bool is_well_known(PSID sid, WELL_KNOWN_SID_TYPE type) { return ::IsWellKnownSid(sid, type) != FALSE; }

// NT SERVICE\TrustedInstaller, which owns the files Windows installs.
bool is_trusted_installer(PSID sid) {
    PSID installer = nullptr;
    if (!::ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", &installer))
        return false;
    bool same = ::EqualSid(sid, installer) != FALSE;
    ::LocalFree(installer);
    return same;
}

// The administrators, the system itself, and the agent's own account.
bool is_trusted(PSID sid, PSID self) {
    if (is_well_known(sid, WinBuiltinAdministratorsSid) || is_well_known(sid, WinLocalSystemSid) ||
        is_trusted_installer(sid))
        return true;
    return self && ::EqualSid(sid, self);
}

// "DOMAIN\name (S-1-...)", or the SID alone when the account has no name.
std::string account_text(PSID sid) {
    std::string text;
    wchar_t* sid_text = nullptr;
    if (::ConvertSidToStringSidW(sid, &sid_text)) {
        text = narrow(sid_text);
        ::LocalFree(sid_text);
    }
    wchar_t name[256], domain[256];
    DWORD name_size = 256, domain_size = 256;
    SID_NAME_USE use;
    if (::LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use)) {
        std::string account = domain_size ? narrow(std::wstring_view(domain, domain_size)) + "\\" : std::string();
        account += narrow(std::wstring_view(name, name_size));
        text = text.empty() ? account : account + " (" + text + ")";
    }
    return text.empty() ? std::string("an unknown account") : text;
}

}  // namespace

namespace detail {

// The owner must be trusted, and no entry of the access list may grant write
// access to anyone else. Entries that deny access never widen it;
// inherit-only entries do not apply to the file itself.
std::optional<std::string> untrusted_writers_of(PSID owner, PACL dacl, PSID self) {
    if (!owner) return std::string("has no owner");
    if (!is_trusted(owner, self)) return "owned by " + account_text(owner);
    if (!dacl) return std::string("writable by everyone");
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!::GetAce(dacl, i, &entry)) continue;
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) continue;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        if (!(allowed->Mask & WRITE_RIGHTS)) continue;
        PSID sid = &allowed->SidStart;
        if (is_trusted(sid, self)) continue;
        if (is_well_known(sid, WinWorldSid)) return std::string("writable by everyone");
        return "writable by " + account_text(sid);
    }
    return std::nullopt;
}

}  // namespace detail

std::optional<std::string> untrusted_writers(const std::string& path) {
    const std::wstring wide = widen(path);
    DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return win32_error_text(::GetLastError());
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE))
        return std::string("not a regular file");

    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD rc = ::GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT,
                                       OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                                       &dacl, nullptr, &descriptor);
    if (rc != ERROR_SUCCESS) return "its security descriptor cannot be read: " + win32_error_text(rc);
    std::unique_ptr<void, decltype(&::LocalFree)> release(descriptor, &::LocalFree);
    std::vector<BYTE> self = own_sid();
    return detail::untrusted_writers_of(owner, dacl, self.empty() ? nullptr : self.data());
}

}  // namespace qv::platform
