// Partitions on Windows: the logical drives (GetLogicalDriveStringsW), their
// type (GetDriveTypeW) and volume (GetVolumeInformationW), and their usage
// (GetDiskFreeSpaceExW, read on the bounded reader's thread like statvfs on
// Linux, so a drive that hangs costs at most the time limit).
#include "host/partitions.h"

#include <windows.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/text.h"
#include "core/windows/win32_error.h"
#include "core/windows/windows_text.h"

namespace qv {
namespace {

// The logical drives as kept by default: no network shares (which can hang
// on a disconnected server), RAM disks, unknown or unmounted drives, and no
// floppy "A:\".
std::vector<MountEntry> logical_drives() {
    std::vector<MountEntry> out;
    wchar_t buffer[512];
    DWORD n = ::GetLogicalDriveStringsW(static_cast<DWORD>(std::size(buffer) - 1), buffer);
    if (n == 0 || n >= std::size(buffer)) return out;
    // A drive that is not ready (an empty card reader) must not put up a
    // dialogue box.
    const UINT old_mode = ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    for (const wchar_t* root = buffer; *root; root += wcslen(root) + 1) {
        const UINT type = ::GetDriveTypeW(root);
        if (type == DRIVE_UNKNOWN || type == DRIVE_NO_ROOT_DIR || type == DRIVE_REMOTE || type == DRIVE_RAMDISK)
            continue;
        const std::string root_text = narrow(root);
        if (type == DRIVE_REMOVABLE && root_text == "A:\\") continue;
        wchar_t fs_name[MAX_PATH + 1] = {};
        DWORD flags = 0;
        std::optional<WindowsVolumeFlags> volume;
        if (::GetVolumeInformationW(root, nullptr, 0, nullptr, nullptr, &flags, fs_name,
                                    static_cast<DWORD>(std::size(fs_name)))) {
            volume = WindowsVolumeFlags{(flags & FILE_READ_ONLY_VOLUME) != 0, (flags & FILE_VOLUME_IS_COMPRESSED) != 0};
        }
        out.push_back(MountEntry{root_text, root_text, narrow(fs_name), windows_drive_options(type, volume)});
    }
    ::SetErrorMode(old_mode);
    return out;
}

}  // namespace

const char* const host::detail::DISK_USAGE_CALL = "GetDiskFreeSpaceExW";

int host::detail::read_disk_usage(const std::string& path, DiskUsage& out) {
    ULARGE_INTEGER free_to_caller{}, total{}, free_total{};
    if (!::GetDiskFreeSpaceExW(widen(path).c_str(), &free_to_caller, &total, &free_total))
        return errno_from_win32(::GetLastError());
    out.total = total.QuadPart;
    out.free = free_to_caller.QuadPart;
    out.used = total.QuadPart >= free_total.QuadPart ? total.QuadPart - free_total.QuadPart : 0;
    const std::uint64_t usable = out.used + out.free;
    out.percent = usable == 0 ? 0.0 : round1(static_cast<double>(out.used) / static_cast<double>(usable) * 100);
    return 0;
}

Json partitions_metadata() { return partitions_metadata_of(logical_drives()); }

Json partitions_usage() {
    static UsageReader reader;
    return partitions_usage_of(logical_drives(), reader);
}

}  // namespace qv
