#include "host/load_average.h"

#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace qv {

Json load_average_from(const std::string& proc_root) {
    const std::string path = proc_root + "/loadavg";
    const std::string text = procfs::read_text(path);
    const auto fields = procfs::split_ws(text);
    Json out = Json::array();
    for (std::size_t i = 0; i < 3; ++i) {
        auto v = i < fields.size() ? procfs::parse_double(fields[i]) : std::nullopt;
        if (!v) throw std::runtime_error(path + ": malformed content '" + std::string(procfs::trim(text)) + "'");
        out.push_back(*v);
    }
    return out;
}

Json load_average() {
#if defined(__linux__)
    return load_average_from(procfs::PROC_ROOT);
#else
    double avg[3] = {0, 0, 0};
    if (::getloadavg(avg, 3) != 3) throw std::runtime_error("getloadavg failed");
    return Json::array({avg[0], avg[1], avg[2]});
#endif
}

}  // namespace qv
