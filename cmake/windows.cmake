# The Windows build (cmake/mingw-w64.cmake): its libraries and the layers that
# build for Windows so far.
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

# The test programs and support files that build for Windows are those whose
# "// needs:" line names windows or no system (cmake/test_needs.cmake).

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
