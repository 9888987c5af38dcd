#pragma once
// Windows only: the agent's signal handling there, as tests reach it (see
// install_signal_handling in agent/agent.h).

namespace qv {

// The event an administrator sets to have the capabilities probed again
// (SIGHUP's part), e.g. in PowerShell:
// [Threading.EventWaitHandle]::OpenExisting('Global\quorvanta-agent-reprobe').Set()
// Open to SYSTEM and the Administrators group alone.
inline constexpr const char* REPROBE_EVENT_NAME = "Global\\quorvanta-agent-reprobe";

namespace detail {
// The console control handler (CTRL_C_EVENT, ...); true when the event was
// handled. Returns at once for Ctrl+C and Ctrl+Break; for the console's close
// and the shutdown it waits (within the system's limit) for the process to
// end, which the system would otherwise end when it returns.
bool console_control(unsigned long control);
}  // namespace detail

}  // namespace qv
