# What a test file needs, stated by the file itself in one line near its top:
#
#   // needs: linux sh fork
#
# Words of two kinds, in any order:
#   systems  linux, windows: the file is built only on the systems it names;
#            a file that names none is built on every system.
#   peers    what the file's tests reach outside the program; each becomes a
#            ctest label of every test of the program, so that
#            `ctest -L dnsmasq` or `ctest -LE 'sh|fork'` selects by them:
#     dnsmasq, redis-server, nginx, caddy, postgresql, fail2ban, snmpd, dockerd,
#     libvirt   the real server or library (a test skips when it cannot start);
#               libvirt: built only where libvirt's headers are found, with
#               the code of src/virt/libvirt/ that it tests
#     psutil    python3 with psutil, the reference for the readers
#     openssl   the OpenSSL test server (support/http_server.h) or tool
#     sh        stand-in tools written as /bin/sh scripts
#     fork      POSIX children: servers, unprivileged runs, waits, signals
#     unix-sockets
#     root      cases that run only as root (skipped otherwise)
#     service-manager
#               registers and starts services of the Windows service
#               manager: such tests also take turns with each other
#               (RESOURCE_LOCK windows_service_manager)
# A file without the line is built everywhere and needs nothing. The same
# line picks the files of tests/support/ and tests/shared_libs/ that only one
# system builds.
set(QV_TEST_SYSTEMS linux windows)
set(QV_TEST_PEERS dnsmasq redis-server nginx caddy postgresql fail2ban snmpd dockerd libvirt psutil
    openssl sh fork unix-sockets root service-manager)

# qv_test_needs(<file> <prefix>): reads the line of <file> and sets, in the
# caller's scope, <prefix>_BUILT (whether this system builds the file) and
# <prefix>_PEERS (the peers it names).
function(qv_test_needs file prefix)
  file(STRINGS ${file} line REGEX "^// needs:" LIMIT_COUNT 1)
  string(REGEX REPLACE "^// needs:" "" line "${line}")
  string(REGEX MATCHALL "[^ \t]+" words "${line}")
  set(systems "")
  set(peers "")
  foreach(w ${words})
    if(w IN_LIST QV_TEST_SYSTEMS)
      list(APPEND systems ${w})
    elseif(w IN_LIST QV_TEST_PEERS)
      list(APPEND peers ${w})
    else()
      message(FATAL_ERROR "${file}: '${w}' in its needs line is neither a system (${QV_TEST_SYSTEMS}) "
                          "nor a peer (${QV_TEST_PEERS}; cmake/test_needs.cmake)")
    endif()
  endforeach()
  if("libvirt" IN_LIST peers AND NOT LIBVIRT_FOUND)
    # The code it tests (src/virt/libvirt/) is only in a build with libvirt.
    set(${prefix}_BUILT FALSE PARENT_SCOPE)
  elseif(NOT systems OR QV_PLATFORM_FOLDER IN_LIST systems)
    set(${prefix}_BUILT TRUE PARENT_SCOPE)
  else()
    set(${prefix}_BUILT FALSE PARENT_SCOPE)
  endif()
  set(${prefix}_PEERS "${peers}" PARENT_SCOPE)
endfunction()

# qv_test_peer_properties(<target> <peers>): gives every ctest test of the
# test program <target> (found by gtest_discover_tests, called before) the
# label of each peer, and the lock of the service manager to those that
# need it. (gtest_discover_tests's PROPERTIES cannot carry a list, such as
# two labels: a file that ctest reads after the program's tests sets them.)
function(qv_test_peer_properties target peers)
  if(NOT peers)
    return()
  endif()
  set(properties "LABELS \"${peers}\"")
  if("service-manager" IN_LIST peers)
    string(APPEND properties " RESOURCE_LOCK windows_service_manager")
  endif()
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_needs.cmake)
  file(WRITE ${file}
    "if(${target}_TESTS)\n  set_tests_properties(\${${target}_TESTS} PROPERTIES ${properties})\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# qv_sources_built_here(<list variable>): keeps of the files in the list those
# that this system builds by their needs line.
function(qv_sources_built_here var)
  set(kept "")
  foreach(f ${${var}})
    qv_test_needs(${f} needs)
    if(needs_BUILT)
      list(APPEND kept ${f})
    endif()
  endforeach()
  set(${var} "${kept}" PARENT_SCOPE)
endfunction()
