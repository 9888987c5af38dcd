/*
 * Passes the text of cpuinfo to the model parser; a missing file gives "-", other read failures
 * throw.
 */
#include "platform/processor.h"

#include "platform/linux/procfs.h"

namespace qv::platform {

std::string processor_model(const std::string& proc_root) {
    auto text = procfs::read_text_if_exists(proc_root + "/cpuinfo");
    if (!text) return "-";
    return detail::model_from_cpuinfo(*text);
}

}  // namespace qv::platform
