# What `cmake --install` puts where, in three components that are also the
# Debian packages (cmake/packaging.cmake):
#   runtime  the driver and the logger library it imports err from; the docs
#   dev      the headers, huxdrvr.pc and the CMake package huxdrvr
#   tools    huxhost, ps4sim, huxgate with its configuration and unit, man pages
#   python   the Python package huxdrvr (python/CMakeLists.txt), when built
# and LICENSE beside the docs (component license, which the Debian packages
# leave out: each carries the licence as its copyright file instead).
# A Windows build installs a flat folder instead: the DLLs, huxhost.exe, the
# headers, the docs and LICENSE, the content of its zip.
include(GNUInstallDirs)

if(WIN32)
  install(TARGETS huxdrvr kelvor huxhost RUNTIME DESTINATION . COMPONENT runtime)
  install(FILES driver/abi/huxdrvr.h hostapp/kelvor/kelvor.h DESTINATION . COMPONENT runtime)
  install(FILES README.md LICENSE DESTINATION . COMPONENT runtime)
  install(DIRECTORY docs/ DESTINATION docs COMPONENT runtime FILES_MATCHING PATTERN "*.md")
  return()
endif()

# ---------------------------------------------------------------- runtime
# The driver keeps no search path of its own: the host provides
# libkelvor.so. Both libraries keep their unversioned sonames, the names
# hosts load and the driver needs.
install(TARGETS huxdrvr kelvor EXPORT huxdrvrTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT license)
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs COMPONENT runtime FILES_MATCHING PATTERN "*.md")

# ---------------------------------------------------------------- dev
install(FILES driver/abi/huxdrvr.h hostapp/kelvor/kelvor.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

# huxdrvr::headers: the records header alone, for hosts that load the driver
# with dlopen.
add_library(huxdrvr_headers INTERFACE)
set_target_properties(huxdrvr_headers PROPERTIES EXPORT_NAME headers)
target_include_directories(huxdrvr_headers INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
install(TARGETS huxdrvr_headers EXPORT huxdrvrTargets COMPONENT dev)

set(hux_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/huxdrvr)
include(CMakePackageConfigHelpers)
configure_package_config_file(cmake/huxdrvrConfig.cmake.in ${PROJECT_BINARY_DIR}/huxdrvrConfig.cmake
  INSTALL_DESTINATION ${hux_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/huxdrvrConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(EXPORT huxdrvrTargets NAMESPACE huxdrvr:: DESTINATION ${hux_cmake_dir} COMPONENT dev)
install(FILES ${PROJECT_BINARY_DIR}/huxdrvrConfig.cmake ${PROJECT_BINARY_DIR}/huxdrvrConfigVersion.cmake
  DESTINATION ${hux_cmake_dir} COMPONENT dev)

# huxdrvr.pc names the prefix the files are installed under, which is known
# only when they are: `cmake --install --prefix` and packaging choose it then.
set(HUX_PC_PREFIX "@HUX_PC_PREFIX@")
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(HUX_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(HUX_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file(cmake/huxdrvr.pc.in ${PROJECT_BINARY_DIR}/huxdrvr.pc.in @ONLY)
install(CODE "
  set(HUX_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${PROJECT_BINARY_DIR}/huxdrvr.pc.in\" \"${PROJECT_BINARY_DIR}/huxdrvr.pc\" @ONLY)"
  COMPONENT dev)
install(FILES ${PROJECT_BINARY_DIR}/huxdrvr.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# ---------------------------------------------------------------- tools
set(hux_programs huxhost ps4sim)
if(TARGET huxgate)
  list(APPEND hux_programs huxgate)
endif()
install(TARGETS ${hux_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)

# The programs find libkelvor.so (and huxhost and huxgate the driver, which
# they load by name when it is not in ../lib) through a RUNPATH relative to
# themselves, unless the library directory is one the loader searches anyway.
set(hux_system_dirs ${CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES} ${CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES})
if(NOT CMAKE_INSTALL_FULL_LIBDIR IN_LIST hux_system_dirs)
  file(RELATIVE_PATH hux_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set_target_properties(${hux_programs} PROPERTIES INSTALL_RPATH "$ORIGIN/${hux_bin_to_lib}")
endif()

if(TARGET huxgate)
  # The configuration lives in /etc when the prefix is /usr (GNUInstallDirs'
  # own rule), else under the prefix. The unit names the installed paths.
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr" OR IS_ABSOLUTE "${CMAKE_INSTALL_SYSCONFDIR}")
    set(hux_etc ${CMAKE_INSTALL_FULL_SYSCONFDIR})
  else()
    set(hux_etc ${CMAKE_INSTALL_SYSCONFDIR})
  endif()
  set(HUX_GATE_CONFIG ${CMAKE_INSTALL_FULL_SYSCONFDIR}/huxgate/huxgate.toml)
  install(FILES hostapp/huxgate/huxgate.toml DESTINATION ${hux_etc}/huxgate COMPONENT tools)

  set(HUX_SYSTEMD_UNITDIR lib/systemd/system CACHE STRING
    "Where huxgate.service is installed (relative: under the prefix)")
  file(READ hostapp/huxgate/huxgate.service hux_unit)
  string(REPLACE "/usr/bin/huxgate" "${CMAKE_INSTALL_FULL_BINDIR}/huxgate" hux_unit "${hux_unit}")
  string(REPLACE "/etc/huxgate/huxgate.toml" "${HUX_GATE_CONFIG}" hux_unit "${hux_unit}")
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/huxgate.service CONTENT "${hux_unit}" @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/huxgate.service DESTINATION ${HUX_SYSTEMD_UNITDIR} COMPONENT tools)
endif()

# Man pages, made from each program's --help with help2man (when it is
# installed; tests/install checks them).
find_program(HUX_HELP2MAN help2man)
find_program(HUX_GZIP gzip)
if(NOT CMAKE_CROSSCOMPILING AND HUX_HELP2MAN AND HUX_GZIP)
  set(HUX_MAN_PAGES ON CACHE INTERNAL "")
  set(hux_man_name_huxhost "reference host of the HUXDRVR driver")
  set(hux_man_name_ps4sim "simulated PS4-201-MM1 controller on a pseudo-terminal")
  set(hux_man_name_huxgate "markers of PS4-201-MM1 controllers as a Modbus TCP server")
  set(hux_man_pages "")
  foreach(program IN LISTS hux_programs)
    set(page ${PROJECT_BINARY_DIR}/man/${program}.1)
    add_custom_command(OUTPUT ${page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND ${HUX_HELP2MAN} --no-info --no-discard-stderr --section=1
              "--version-string=${program} ${PROJECT_VERSION}" "--name=${hux_man_name_${program}}"
              --output=${page} $<TARGET_FILE:${program}>
      COMMAND ${HUX_GZIP} -9nf ${page}
      DEPENDS ${program}
      COMMENT "Man page ${program}(1)")
    list(APPEND hux_man_pages ${page}.gz)
  endforeach()
  add_custom_target(hux_man_pages ALL DEPENDS ${hux_man_pages})
  install(FILES ${hux_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
else()
  set(HUX_MAN_PAGES OFF CACHE INTERNAL "")
  if(NOT CMAKE_CROSSCOMPILING)
    message(STATUS "help2man or gzip not found: no man pages (Debian: apt-get install help2man)")
  endif()
endif()
