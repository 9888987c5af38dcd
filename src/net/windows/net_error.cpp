/*
 * Turns an error code into one line of UTF-8 text: codes 12000 to 12999 are looked up in
 * winhttp.dll's message table, and the others go to win32_error_text().
 */
#include "net/windows/net_error.h"

#include <windows.h>

#include "core/windows/win32_error.h"
#include "core/windows/windows_text.h"

namespace qv::net::detail {

std::string net_error_text(unsigned long code) {
    // WinHTTP's own codes (12001-12192) are described by winhttp.dll.
    if (code >= 12000 && code < 13000) {
        wchar_t* text = nullptr;
        const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS;
        // Finds the DLL only if the process has it loaded; otherwise the result falls back to the
        // bare number.
        HMODULE winhttp = ::GetModuleHandleW(L"winhttp.dll");
        DWORD n = winhttp ? ::FormatMessageW(flags, winhttp, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr) : 0;
        std::string out = n != 0 && text ? narrow(std::wstring_view(text, n)) : std::string();
        if (text) ::LocalFree(text);
        // Message texts end in a line break, which becomes trailing blanks and is trimmed.
        for (char& c : out)
            if (c == '\r' || c == '\n') c = ' ';
        while (!out.empty() && out.back() == ' ') out.pop_back();
        return out.empty() ? "WinHTTP error " + std::to_string(code) : out + " (error " + std::to_string(code) + ")";
    }
    return qv::win32_error_text(code);
}

}  // namespace qv::net::detail
