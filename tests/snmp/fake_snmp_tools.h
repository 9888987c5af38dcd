#pragma once
// Stand-ins for snmpget and snmpbulkwalk: each device is a directory named by
// its address argument; for a call whose last argument is X the tool prints
// <tool>.X.out to standard output and <tool>.X.err to standard error, sleeps
// <tool>.X.sleep seconds and exits with <tool>.X.rc (default 0). A call with
// no .out and no .rc answers as a silent device. Every call is appended to
// calls.log; the private configuration file it was given is copied to
// conf.seen, its directory named in dir.seen, their modes in mode.seen.
#include <filesystem>
#include <string>

#include "support/fixtures.h"
#include "support/temp_dir.h"

namespace qv::test {

class FakeSnmpTools {
public:
    FakeSnmpTools() {
        std::string script = R"SH(#!/bin/sh
dir=')SH" + tmp_.path() + R"SH('
PATH=/usr/bin:/bin
tool=${0##*/}
printf '%s\n' "$tool $*" >> "$dir/calls.log"
if [ -n "$SNMPCONFPATH" ]; then
  private=${SNMPCONFPATH##*:}
  cat "$private/snmp.conf" > "$dir/conf.seen"
  printf '%s' "$private" > "$dir/dir.seen"
  stat -c '%a' "$private/snmp.conf" "$private" | tr '\n' ' ' > "$dir/mode.seen"
fi
dev=
last=
for a in "$@"; do
  [ -d "$dir/dev/$a" ] && dev="$dir/dev/$a"
  last=$a
done
f="$dev/$tool.$last"
[ -f "$f.sleep" ] && sleep "$(cat "$f.sleep")"
[ -f "$f.out" ] && cat "$f.out"
[ -f "$f.err" ] && cat "$f.err" >&2
[ -f "$f.rc" ] && exit "$(cat "$f.rc")"
if [ ! -f "$f.out" ]; then echo "Timeout: No Response from $dev." >&2; exit 1; fi
exit 0
)SH";
        for (const char* tool : {"snmpget", "snmpbulkwalk"}) {
            std::string path = tmp_.write(std::string("bin/") + tool, script);
            std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        }
    }

    // The search path holding only the fakes.
    std::string path() const { return tmp_.path() + "/bin"; }

    // Sets what `tool` answers at `address` for a call ending in `last_arg`.
    void answer(const std::string& address, const std::string& tool, const std::string& last_arg,
                const std::string& out, int rc = 0, const std::string& err = "") const {
        std::string base = "dev/" + address + "/" + tool + "." + last_arg;
        tmp_.write(base + ".out", out);
        tmp_.write(base + ".rc", std::to_string(rc));
        if (!err.empty()) tmp_.write(base + ".err", err);
    }
    void answer_from_fixture(const std::string& address, const std::string& tool, const std::string& last_arg,
                             const std::string& fixture) const {
        answer(address, tool, last_arg, read_fixture("snmp/" + fixture));
    }
    void delay(const std::string& address, const std::string& tool, const std::string& last_arg, double seconds) const {
        tmp_.write("dev/" + address + "/" + tool + "." + last_arg + ".sleep", std::to_string(seconds));
    }
    // A device that exists but answers nothing until told otherwise.
    void device(const std::string& address) const { tmp_.mkdir("dev/" + address); }

    std::string calls() const { return read_text(tmp_.file("calls.log")); }
    std::string conf_seen() const { return read_text(tmp_.file("conf.seen")); }
    std::string mode_seen() const { return read_text(tmp_.file("mode.seen")); }
    std::string dir_seen() const { return read_text(tmp_.file("dir.seen")); }
    void clear_calls() const { std::filesystem::remove(tmp_.file("calls.log")); }

private:
    TempDir tmp_;
};

}  // namespace qv::test
