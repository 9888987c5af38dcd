/*
 * Turns the kernel's stat text into process records and absolute start times. A process's start
 * combines three sources: its own stat line, the btime line of the system-wide stat file and the
 * tick rate from sysconf. A failure in one of them gives an empty result, not an exception.
 */
#include "platform/linux/proc_stat.h"

#include <unistd.h>

#include <charconv>

#include "core/text.h"

namespace qv::procfs {

namespace {

// A plain decimal number filling the whole field (no sign '+', no spaces).
template <class T>
bool to_number(std::string_view field, T& out) {
    // from_chars stops at the first character that doesn't fit, so "12x" parses as 12; comparing
    // the end pointer rejects it.
    auto [p, ec] = std::from_chars(field.data(), field.data() + field.size(), out);
    return ec == std::errc() && p == field.data() + field.size();
}

}  // namespace

bool parse_proc_stat(std::string_view text, ProcStat& out) {
    size_t lpar = text.find('(');
    size_t rpar = text.rfind(')');
    if (lpar == std::string_view::npos || rpar == std::string_view::npos || rpar < lpar) return false;
    out.comm.assign(text.substr(lpar + 1, rpar - lpar - 1));
    // Fields after the name, counted from 0 (the state letter).
    std::string_view rest = text.substr(rpar + 1);
    // Index 39 is the last field used, so splitting stops after 40 and later fields are ignored.
    std::string_view fields[40];
    size_t count = 0;
    size_t i = 0;
    while (count < 40) {
        while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\n' || rest[i] == '\t')) ++i;
        if (i >= rest.size()) break;
        size_t j = i;
        while (j < rest.size() && rest[j] != ' ' && rest[j] != '\n' && rest[j] != '\t') ++j;
        fields[count++] = rest.substr(i, j - i);
        i = j;
    }
    if (count < 22) return false;
    if (fields[0].size() != 1) return false;
    out.state = fields[0][0];
    // Fields are stored as they are parsed, so a false return can leave `out` partly filled;
    // read_proc_stat() then discards the record.
    bool ok = to_number(fields[1], out.ppid) && to_number(fields[6], out.flags) &&
              to_number(fields[11], out.utime) && to_number(fields[12], out.stime) &&
              to_number(fields[13], out.cutime) && to_number(fields[14], out.cstime) &&
              to_number(fields[17], out.num_threads) && to_number(fields[19], out.starttime) &&
              to_number(fields[21], out.rss_pages);
    if (!ok) return false;
    out.blkio_ticks = 0;
    // A line too short to hold this field is accepted with 0; one that has it must hold a number.
    if (count > 39 && !to_number(fields[39], out.blkio_ticks)) return false;
    return true;
}

std::optional<ProcStat> read_proc_stat(const std::string& proc_root, long pid) {
    auto text = read_text_or_none(proc_root + "/" + std::to_string(pid) + "/stat");
    ProcStat st;
    if (!text || !parse_proc_stat(*text, st)) return std::nullopt;
    return st;
}

std::optional<long long> boot_time(const std::string& proc_root) {
    auto text = read_text_or_none(proc_root + "/stat");
    if (!text) return std::nullopt;
    std::optional<long long> found;
    for_each_line(*text, [&](std::string_view line) {
        // The callback can't stop the iteration, so once a valid value is found the remaining
        // lines are skipped here.
        if (found || line.substr(0, 6) != "btime ") return;
        long long v = 0;
        if (to_number(trim_view(line.substr(6)), v) && v >= 0) found = v;
    });
    return found;
}

std::optional<long> clock_ticks() {
    long ticks = ::sysconf(_SC_CLK_TCK);
    if (ticks <= 0) return std::nullopt;
    return ticks;
}

std::optional<double> process_start_time(const std::string& proc_root, long pid) {
    auto st = read_proc_stat(proc_root, pid);
    if (!st) return std::nullopt;
    auto btime = boot_time(proc_root);
    auto ticks = clock_ticks();
    if (!btime || !ticks) return std::nullopt;
    // With a boot time of 1000, a start of 250 ticks and 100 ticks per second, this gives 1002.5;
    // dividing as doubles keeps the fraction.
    return static_cast<double>(*btime) + static_cast<double>(st->starttime) / static_cast<double>(*ticks);
}

}  // namespace qv::procfs
