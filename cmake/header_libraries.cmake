# The header-only libraries of the tools: CLI11 (command-line options) and
# nlohmann-json (JSON), from Debian's libcli11-dev and nlohmann-json3-dev.
#
# A cross build takes them from the build machine, since the target's root
# holds no copy. Their package files point into the build machine's
# /usr/include, which must never reach a cross compiler's search path: each
# library's own directory is linked into the build tree and the imported
# target points there instead.

function(hux_find_header_library package target subdir)
  if(NOT CMAKE_CROSSCOMPILING)
    find_package(${package} REQUIRED CONFIG)
    return()
  endif()
  find_package(${package} REQUIRED CONFIG NO_CMAKE_FIND_ROOT_PATH)
  get_target_property(dirs ${target} INTERFACE_INCLUDE_DIRECTORIES)
  set(found "")
  foreach(dir IN LISTS dirs)
    if(EXISTS "${dir}/${subdir}")
      set(found "${dir}/${subdir}")
      break()
    endif()
  endforeach()
  if(found STREQUAL "")
    message(FATAL_ERROR "${package}: no ${subdir}/ in ${dirs}")
  endif()
  set(staged ${PROJECT_BINARY_DIR}/header-libraries)
  file(MAKE_DIRECTORY ${staged})
  file(CREATE_LINK ${found} ${staged}/${subdir} SYMBOLIC)
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${staged})
endfunction()

hux_find_header_library(CLI11 CLI11::CLI11 CLI)
hux_find_header_library(nlohmann_json nlohmann_json::nlohmann_json nlohmann)
