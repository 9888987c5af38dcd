// The trust store on Windows: a PEM bundle read into an in-memory certificate
// store (CryptStringToBinaryA, CertAddEncodedCertificateToStore), counted by
// CertDuplicateStore / CertCloseStore. An empty path is the system's "ROOT"
// store. The WinHTTP client checks a server's chain against such a store
// (net/windows/http_client.cpp).
#include "net/trust_store.h"

#include <windows.h>
#include <wincrypt.h>

#include "core/fs.h"
#include "core/windows/windows_text.h"
#include "net/windows/net_error.h"

namespace qv::net {

// The system's "ROOT" store, which WinHTTP checks by itself.
const char* const SYSTEM_CA_BUNDLE = "";

namespace {

// The markers are matched in full, so blocks of other kinds in the bundle, such as keys, are
// passed over.
constexpr const char* PEM_BEGIN = "-----BEGIN CERTIFICATE-----";
constexpr const char* PEM_END = "-----END CERTIFICATE-----";
// Larger bundle files are refused: the system's whole store is a few hundred KiB.
constexpr std::size_t MAX_BUNDLE_BYTES = 16u << 20;

}  // namespace

namespace detail {

// Describes a file by volume, file index, size and last write time, so replacing it or writing to
// it shows as a different stamp. The contents are not read.
bool file_stamp(const std::string& path, FileStamp& stamp, std::string& error) {
    if (path.empty()) {  // the system store: nothing to watch
        stamp = FileStamp{0, 0, 0, 0, 0};
        return true;
    }
    // Access 0 asks for the attributes only, and the three share modes let other programs go on
    // writing, renaming or deleting the file meanwhile.
    HANDLE file = ::CreateFileW(widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = net_error_text(::GetLastError());
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool ok = ::GetFileInformationByHandle(file, &info) != 0;
    // The error is fetched before CloseHandle(), which could replace it.
    if (!ok) error = net_error_text(::GetLastError());
    ::CloseHandle(file);
    if (!ok) return false;
    // 100 ns units since 1601.
    const std::uint64_t written = (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                                  info.ftLastWriteTime.dwLowDateTime;
    // The time is split into whole seconds since 1601 and the remaining nanoseconds: 50000003
    // units give 5 s and 300 ns.
    stamp = FileStamp{info.dwVolumeSerialNumber,
                      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow,
                      static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow),
                      static_cast<std::int64_t>(written / 10000000u), static_cast<std::int64_t>((written % 10000000u) * 100u)};
    return true;
}

// The caller owns one reference to the returned store and gives it back with
// release_trust_anchors(). Null means failure, with the reason in `error`.
TrustAnchors load_anchors(const std::string& path, std::string& error) {
    if (path.empty()) {
        // The current user's view of ROOT also takes in the machine's roots. It is opened
        // read-only, so nothing done through this handle changes the system's store.
        HCERTSTORE root = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                          CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, L"ROOT");
        if (!root) error = "cannot open the system's ROOT store: " + net_error_text(::GetLastError());
        return root;
    }
    const auto read = read_regular_file(path, MAX_BUNDLE_BYTES, nullptr, &error);
    if (!read) return nullptr;
    const std::string& pem = *read;
    HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
    if (!store) {
        error = "cannot create a certificate store: " + net_error_text(::GetLastError());
        return nullptr;
    }
    int added = 0;
    std::string first_failure;
    std::size_t at = 0;
    for (;;) {
        const std::size_t begin = pem.find(PEM_BEGIN, at);
        if (begin == std::string::npos) break;
        // A block without its end marker ends the search; certificates added before it are kept.
        const std::size_t end = pem.find(PEM_END, begin);
        if (end == std::string::npos) break;
        // Moved on before decoding, so that the `continue` of a bad block goes to the next one
        // instead of finding the same block again.
        at = end + std::char_traits<char>::length(PEM_END);
        const std::string block = pem.substr(begin, at - begin);
        DWORD size = 0;
        // The first call, without a buffer, only asks for the decoded size; the second fills a
        // buffer of that size. CRYPT_STRING_BASE64HEADER expects the marker lines, which is why
        // `block` includes them.
        if (!::CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                                    &size, nullptr, nullptr)) {
            if (first_failure.empty()) first_failure = "bad PEM block: " + net_error_text(::GetLastError());
            continue;
        }
        std::string der(size, '\0');
        if (!::CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                                    reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr)) {
            if (first_failure.empty()) first_failure = "bad PEM block: " + net_error_text(::GetLastError());
            continue;
        }
        // With USE_EXISTING a certificate already in the store counts as a success: the same one
        // twice in a file makes `added` 2 with one entry stored.
        if (::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), size,
                                               CERT_STORE_ADD_USE_EXISTING, nullptr)) {
            ++added;
        } else if (first_failure.empty()) {
            first_failure = "bad certificate: " + net_error_text(::GetLastError());
        }
    }
    // Bad blocks are tolerated as long as one certificate was added. Only when none was does the
    // first failure become the error, and the empty store is closed here since no caller will own
    // it.
    if (added == 0) {
        ::CertCloseStore(store, 0);
        error = first_failure.empty() ? "no certificate found" : first_failure;
        return nullptr;
    }
    return store;
}

// Raises the store's reference count, so each result needs its own release_trust_anchors(). Null
// stays null.
TrustAnchors add_reference(TrustAnchors anchors) {
    return anchors ? ::CertDuplicateStore(static_cast<HCERTSTORE>(anchors)) : nullptr;
}

}  // namespace detail

void release_trust_anchors(TrustAnchors anchors) {
    // Gives up one reference; flag 0 leaves the store alive while others hold it.
    if (anchors) ::CertCloseStore(static_cast<HCERTSTORE>(anchors), 0);
}

}  // namespace qv::net
