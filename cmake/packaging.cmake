# Packages with CPack (`cpack` in a build directory; scripts/package makes
# them all): on Linux a Debian package per install component
# (cmake/install.cmake; python3-huxdrvr when the build has the Python
# binding); in a Windows build one zip of its architecture,
# huxdrvr-<version>-win32.zip or -win64.zip.
set(CPACK_PACKAGE_NAME huxdrvr)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "HUXDRVR developers")
set(HUX_PACKAGE_MAINTAINER "HUXDRVR developers <huxdrvr@example.org>" CACHE STRING
  "The Maintainer field of the Debian packages")
set(CPACK_PACKAGE_CONTACT "${HUX_PACKAGE_MAINTAINER}")
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(CPACK_SYSTEM_NAME win64)
  else()
    set(CPACK_SYSTEM_NAME win32)
  endif()
  set(CPACK_PACKAGE_FILE_NAME huxdrvr-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME})
  include(CPack)
  return()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev tools)
if(TARGET huxdrvr_py)
  list(APPEND CPACK_COMPONENTS_ALL python)
endif()
# The configuration goes to /etc, outside the prefix: install into a staging
# root with DESTDIR rather than under a staged prefix.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

# Dependencies on the system's libraries come from dpkg-shlibdeps; the ones
# between these packages are named. dpkg-shlibdeps finds libkelvor.so, which
# the driver and the programs need, in the build tree.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/lib)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME huxdrvr)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
string(CONCAT CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "driver for the marker memory of PS4-201-MM1 controllers\n"
  "libhuxdrvr.so lets supervisory (SCADA) host software read and write the\n"
  "marker memory of a PS4-201-MM1 programmable controller over a serial line\n"
  "in the controller's SUCOM-B protocol, through one entry point, HuxMain.\n"
  "Also libkelvor.so, the logger library the driver imports err from.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME huxdrvr-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
string(CONCAT CPACK_DEBIAN_DEV_DESCRIPTION
  "driver for PS4-201-MM1 controllers: development files\n"
  "The records header huxdrvr.h, the logger header kelvor.h, the pkg-config\n"
  "file huxdrvr.pc and the CMake package huxdrvr, for host programs that link\n"
  "the driver or load it at run time.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME huxdrvr-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
string(CONCAT CPACK_DEBIAN_TOOLS_DESCRIPTION
  "driver for PS4-201-MM1 controllers: reference host, simulator, gateway\n"
  "huxhost, the reference host program of the driver; ps4sim, a simulated\n"
  "controller on a pseudo-terminal; huxgate, the controllers' markers as a\n"
  "Modbus TCP server, with an example configuration and a systemd unit.")

# The Python package huxdrvr (python/), for the Python 3 it was built with:
# Debian's python3 of that version. Simulator runs ps4sim from the tools.
if(TARGET huxdrvr_py)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-huxdrvr)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  set(CPACK_COMPONENT_PYTHON_DEPENDS runtime)
  string(REPLACE "." ";" hux_py_parts ${HUX_PYTHON_VERSION})
  list(GET hux_py_parts 0 hux_py_major)
  list(GET hux_py_parts 1 hux_py_minor)
  math(EXPR hux_py_next "${hux_py_minor} + 1")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
    "python3 (>= ${HUX_PYTHON_VERSION}~), python3 (<< ${hux_py_major}.${hux_py_next})")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_RECOMMENDS huxdrvr-tools)
  # Its modules are byte-compiled after installing and the results removed
  # before removing, as for the system's own Python packages.
  set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/cmake/debian/python/postinst ${PROJECT_SOURCE_DIR}/cmake/debian/python/prerm)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  string(CONCAT CPACK_DEBIAN_PYTHON_DESCRIPTION
    "driver for PS4-201-MM1 controllers: Python 3 binding\n"
    "The Python package huxdrvr reads and writes the marker memory of\n"
    "PS4-201-MM1 controllers through the driver, for test and commissioning\n"
    "scripts, and runs the simulated controller ps4sim (huxdrvr-tools) to try\n"
    "them without hardware.")
endif()

# The runtime package's libraries are in the loader's directories: its
# ldconfig trigger (CPack adds ldconfig calls to postinst and postrm too).
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)

string(TOUPPER "${CPACK_COMPONENTS_ALL}" hux_deb_components)

# Each package's copyright, /usr/share/doc/<package>/copyright: the licence
# (LICENSE) in Debian's machine-readable form. Installed only when a
# component is asked for by name, as CPack does; a plain `cmake --install`
# puts LICENSE itself beside the docs (cmake/install.cmake).
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE hux_license_lines)
list(FILTER hux_license_lines EXCLUDE REGEX "^(MIT License|Copyright )")
set(hux_license_text "")
set(hux_started OFF)
foreach(line IN LISTS hux_license_lines)
  if(line STREQUAL "" AND NOT hux_started)
    continue()
  endif()
  set(hux_started ON)
  if(line STREQUAL "")
    string(APPEND hux_license_text " .\n")
  else()
    string(APPEND hux_license_text " ${line}\n")
  endif()
endforeach()
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE hux_copyright_line REGEX "^Copyright ")
string(REGEX REPLACE "^Copyright \\(c\\) " "" hux_copyright_holder "${hux_copyright_line}")
foreach(component IN LISTS hux_deb_components)
  string(TOLOWER ${component} name)
  set(package ${CPACK_DEBIAN_${component}_PACKAGE_NAME})
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/debian-${name}/copyright CONTENT
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: huxdrvr
Upstream-Contact: ${HUX_PACKAGE_MAINTAINER}

Files: *
Copyright: ${hux_copyright_holder}
License: MIT

License: MIT
${hux_license_text}")
  install(FILES ${PROJECT_BINARY_DIR}/debian-${name}/copyright
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${name} EXCLUDE_FROM_ALL)
endforeach()

# Each package's changelog, /usr/share/doc/<package>/changelog.gz. Installed
# only when a component is asked for by name, as CPack does: a plain
# `cmake --install` leaves it out.
find_program(HUX_GZIP gzip)
if(HUX_GZIP)
  string(TIMESTAMP hux_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  foreach(component IN LISTS hux_deb_components)
    string(TOLOWER ${component} name)
    set(package ${CPACK_DEBIAN_${component}_PACKAGE_NAME})
    file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/debian-${name}/changelog CONTENT
"${package} (${PROJECT_VERSION}) unstable; urgency=medium

  * Release ${PROJECT_VERSION}.

 -- ${HUX_PACKAGE_MAINTAINER}  ${hux_date}
")
    execute_process(COMMAND ${HUX_GZIP} -9n INPUT_FILE ${PROJECT_BINARY_DIR}/debian-${name}/changelog
      OUTPUT_FILE ${PROJECT_BINARY_DIR}/debian-${name}/changelog.gz)
    install(FILES ${PROJECT_BINARY_DIR}/debian-${name}/changelog.gz
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${name} EXCLUDE_FROM_ALL)
  endforeach()
endif()

# The example configuration is the administrator's to edit: a conffile.
if(TARGET huxgate AND HUX_GATE_CONFIG MATCHES "^/etc/")
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/debian-tools/conffiles CONTENT "${HUX_GATE_CONFIG}\n")
  set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian-tools/conffiles)
endif()

include(CPack)
