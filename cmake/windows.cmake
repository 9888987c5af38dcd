# The Windows build (cmake/mingw-w64.cmake): its libraries, the layers that
# build for Windows so far, and the test programs left out there.
#
# Debian has no Windows builds of OpenSSL, libcurl, c-ares or libdeflate: on
# Windows the agent uses the system's own facilities (BCrypt, WinHTTP and
# Schannel, the DNS API). The header-only libraries come from the host's
# /usr/include, each through a folder of the build tree that holds that one
# library alone: an include path of /usr/include would bring the host's C
# library headers into the cross build.

# --- the header-only libraries ---------------------------------------------
# qv_header_only(<target> <header> <folder under /usr/include>): an imported
# target whose include directory holds only that folder (a symbolic link).
function(qv_header_only target header folder)
  find_path(dir ${header} PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(NOT dir)
    message(FATAL_ERROR "${header} not found under /usr/include (needed by the Windows build)")
  endif()
  set(include_dir ${CMAKE_BINARY_DIR}/third_party/${folder})
  file(MAKE_DIRECTORY ${include_dir})
  file(CREATE_LINK ${dir}/${folder} ${include_dir}/${folder} SYMBOLIC)
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${include_dir})
  unset(dir CACHE)
endfunction()

qv_header_only(nlohmann_json::nlohmann_json nlohmann/json.hpp nlohmann)
qv_header_only(fmt::fmt fmt/format.h fmt)
set_property(TARGET fmt::fmt PROPERTY INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)
qv_header_only(CLI11::CLI11 CLI/CLI.hpp CLI)

# zlib: the static archive of libz-mingw-w64-dev (ZLIB_USE_STATIC_LIBS).
find_package(ZLIB REQUIRED)

# windows.h without min()/max() macros, which break std::min and std::max.
add_compile_definitions(NOMINMAX)

# --- the layers built for Windows ---------------------------------------------
# A layer joins this list once its files compile for Windows; the layers it
# depends on (src/layers.cmake) must be in it too.
set(QV_BUILD_LAYERS core platform net upload capabilities host storage services virt snmp packages agent)

# Files of a built layer that are left out of the Windows build for now.
set(QV_WINDOWS_EXCLUDED_SOURCES
)

# Test programs of the built layers that do not run on Windows.
set(QV_WINDOWS_EXCLUDED_TESTS
  # The /proc readers (boot time, a process's start time): Linux only; the
  # Windows build has no proc_stat implementation.
  test_platform_proc_stat
  # The command runner's tests signal and wait for POSIX children; they join
  # when the runner's engineer has ported them.
  test_core_subprocess
  # Its stand-in tools are /bin/sh scripts; under Wine the runs with a time
  # limit hang (300 s each). Joins with Windows stand-ins (cmd.exe) from the
  # runner's engineer.
  test_core_tool_run
  # Starts dnsmasq (a Linux program) as its stand-in DNS server.
  test_net_dns_resolver
  # Its stand-in services listen on unix sockets and pass descriptors.
  test_net_tcp_connect
  # Tests the OpenSSL X509 store; the Windows trust anchors are certificate
  # stores, tested by test_net_windows_net.
  test_net_trust_store
  # Its stand-in server is tests/support/http_server.h (OpenSSL, fork).
  test_net_target_policy
  # The upload tests whose stand-in API is tests/support/http_server.h or
  # tests/upload/peers.h (OpenSSL, fork, POSIX sockets), or the Linux
  # development API.
  test_upload_dev_api
  test_upload_http_client
  test_upload_reply_memory
  test_upload_spool_agent
  test_upload_spool_drain
  test_upload_synchronizer
  test_upload_synchronizer_tls
  test_upload_token_file
  # Their fake sudo, smartctl and mdadm are /bin/sh scripts (the Windows
  # disk health has test_storage_disk_health_windows).
  test_storage_raid_storage
  test_storage_smart_storage
  # Its snmpd peer and fake net-snmp tools (sh scripts) are POSIX; the
  # argument and parser tests of test_snmp_snmp_command run on Windows.
  test_snmp_snmp
  # Stand-ins are unix-socket HTTP servers with fork/wait; the other service
  # programs run their portable tests on Windows, and the Windows transports
  # have test_services_windows_services and test_services_docker_pipe.
  test_services_all_services
  test_services_docker_bounds
  # They read /proc and /sys fixtures or Linux sockets (netlink); the
  # Windows readers have tests/host/windows_*_test.cpp.
  test_host_cpu
  test_host_files
  test_host_io
  test_host_memory
  test_host_network
  test_host_partitions
  test_host_processes
  test_host_ports
  test_host_load_average
  test_host_sensors
  test_host_psutil_parity_inventory
  test_host_psutil_parity_statistics
  # Stand-ins on POSIX sockets (support/http_server.h, a raw ICMP peer).
  test_host_ip
  test_host_ping
  # libvirt fixtures and waits of POSIX children.
  test_virt_qemu
  # Its stand-in is tests/support/http_server.h (OpenSSL, POSIX sockets).
  test_virt_proxmox
)

# Tests of the capability probe and the agent that stand up a Linux host
# (tests/support/host_tree.h: /proc, /sys and sockets under a fake root,
# modes, groups) or POSIX peers (fork, signals, unix sockets, OpenSSL). The
# Windows table of the probe is tested against its facilities' interface in
# test_capabilities_probe (Linux) and for real by the exe's dry run
# (scripts/windows-e2e.sh); the console events and the re-probe event by
# test_agent_windows_signals; NVML's DLL loading by
# test_platform_windows_facilities with fake_nvml.dll.
list(APPEND QV_WINDOWS_EXCLUDED_TESTS
  test_capabilities_checks
  test_capabilities_nvml
  test_capabilities_probe
  test_agent_agent
  test_agent_agent_loop
  test_agent_policy_agent
  test_agent_shutdown
)

# Test programs that register and start services of their own: their tests
# run one at a time.
set(QV_WINDOWS_SERVICE_MANAGER_TESTS test_agent_windows_service)

# Test support files that are POSIX only (files with modes, unix sockets).
set(QV_WINDOWS_EXCLUDED_TEST_SUPPORT
  tests/support/host_tree.cpp
)

foreach(layer ${QV_BUILD_LAYERS})
  foreach(dep ${QV_LAYER_DEPS_${layer}})
    if(NOT dep IN_LIST QV_BUILD_LAYERS)
      message(FATAL_ERROR "Windows build: layer '${layer}' needs '${dep}', which is not among QV_BUILD_LAYERS")
    endif()
  endforeach()
endforeach()

# --- Windows libraries of each layer --------------------------------------------
set(QV_EXTERNAL_DEPS_core nlohmann_json::nlohmann_json fmt::fmt Threads::Threads
    bcrypt ws2_32 advapi32)
# Performance counters, the registry, the shell's account calls, the profile
# directory, WMI.
set(QV_EXTERNAL_DEPS_platform pdh advapi32 shell32 userenv ole32 oleaut32 wbemuuid)
# HTTP and TLS (WinHTTP, Schannel, the certificate stores), DNS, sockets.
set(QV_EXTERNAL_DEPS_net ZLIB::ZLIB winhttp crypt32 dnsapi ws2_32 iphlpapi)
set(QV_EXTERNAL_DEPS_virt "")
set(QV_EXTERNAL_DEPS_agent CLI11::CLI11)
# The host readers: IP Helper (interfaces, connections), Winsock, the registry.
set(QV_EXTERNAL_DEPS_host iphlpapi ws2_32 advapi32)
