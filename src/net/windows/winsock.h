#pragma once
// Winsock for the Windows files of net/: started once per process.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>

namespace qv::net::detail {

// Starts Winsock 2.2 on the first call (the process keeps it); false when it
// cannot be started (the error is then WSAGetLastError()'s counterpart).
bool ensure_winsock();

// The errno counterpart of a Winsock error where one exists (WSAECONNREFUSED:
// ECONNREFUSED, ...), else the Winsock code itself.
int errno_of_winsock(int wsa_error);

// A readable text of a Win32, Winsock or WinHTTP error code, in UTF-8, one
// line (core's win32_error_text, and WinHTTP's own messages for its codes).
std::string net_error_text(unsigned long code);

}  // namespace qv::net::detail
