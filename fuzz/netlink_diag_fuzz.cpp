// Replies of the kernel's socket-diagnostics netlink interface, one received
// buffer at a time, for each kind of socket. Any crash, hang or exception is
// a finding: the reply parser reports through its result only.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "host/linux/netlink_diag.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A received buffer is aligned for netlink headers; the fuzzer's is not.
    std::vector<std::uint64_t> aligned((size + 7) / 8 + 1);
    if (size > 0) std::memcpy(aligned.data(), data, size);
    const char* buf = reinterpret_cast<const char*>(aligned.data());
    for (auto kind : {qv::SocketKind::tcp4, qv::SocketKind::tcp6, qv::SocketKind::udp4, qv::SocketKind::udp6}) {
        std::vector<qv::SocketRecord> found;
        int err = 0;
        // Sequence numbers of the seed replies (1) and of none.
        for (std::uint32_t seq : {1u, 0x7fffffffu}) (void)qv::parse_diag_reply(buf, size, seq, kind, found, err);
    }
    return 0;
}
