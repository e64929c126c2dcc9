# Source naming:
#   name.cpp            compiled once
#   name.per_width.cpp  compiled once per entry of VELNOR_WIDTHS with VELNOR_K set
#   name.fe_width.cpp   compiled once per entry of VELNOR_FE_WIDTHS with VELNOR_K set
# A per-width source defines templates for the width VELNOR_K and instantiates them.

# Writes content to path unless the file already holds it, so that an
# unchanged file keeps its time stamp and nothing is rebuilt.
function(velnor_write_if_changed path content)
  if(EXISTS ${path})
    file(READ ${path} old)
  else()
    set(old "")
  endif()
  if(NOT old STREQUAL content)
    file(WRITE ${path} "${content}")
  endif()
endfunction()

function(velnor_width_units source widths out_var)
  get_filename_component(stem ${source} NAME)
  string(REGEX REPLACE "\\.(per|fe)_width\\.cpp$" "" stem ${stem})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/src ${source})
  get_filename_component(reldir ${rel} DIRECTORY)
  set(units "")
  foreach(k IN LISTS widths)
    set(unit ${CMAKE_BINARY_DIR}/generated/units/${reldir}/${stem}_k${k}.cpp)
    velnor_write_if_changed(${unit} "#define VELNOR_K ${k}\n#include \"${source}\"\n")
    list(APPEND units ${unit})
  endforeach()
  set(${out_var} ${units} PARENT_SCOPE)
endfunction()

function(velnor_collect_sources dir out_var)
  set(result ${${out_var}})
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${dir}/*.cpp)
  foreach(src IN LISTS all)
    if(src MATCHES "\\.per_width\\.cpp$")
      velnor_width_units(${src} "${VELNOR_WIDTHS}" units)
      list(APPEND result ${units})
    elseif(src MATCHES "\\.fe_width\\.cpp$")
      velnor_width_units(${src} "${VELNOR_FE_WIDTHS}" units)
      list(APPEND result ${units})
    else()
      list(APPEND result ${src})
    endif()
  endforeach()
  set(${out_var} ${result} PARENT_SCOPE)
endfunction()

function(velnor_write_width_header path)
  set(all "")
  foreach(k IN LISTS VELNOR_WIDTHS)
    string(APPEND all " X(${k})")
  endforeach()
  set(wide "")
  foreach(k IN LISTS VELNOR_WIDTHS)
    if(k GREATER 1)
      string(APPEND wide " X(${k})")
    endif()
  endforeach()
  set(fe "")
  foreach(k IN LISTS VELNOR_FE_WIDTHS)
    string(APPEND fe " X(${k})")
  endforeach()
  list(LENGTH VELNOR_WIDTHS n)
  list(GET VELNOR_WIDTHS -1 kmax)
  set(content "// Generated from VELNOR_WIDTHS in CMakeLists.txt.\n#pragma once\n\n#define VELNOR_FOR_EACH_WIDTH(X)${all}\n#define VELNOR_FOR_EACH_MULTIWORD_WIDTH(X)${wide}\n#define VELNOR_FOR_EACH_FE_WIDTH(X)${fe}\n#define VELNOR_MAX_WIDTH ${kmax}\n")
  velnor_write_if_changed(${path} "${content}")
endfunction()

# With VELNOR_UNITY_BUILD, the sources of target share unity files: the
# units of one width of a folder one file, the other sources of a folder
# another. Each unit otherwise compiles the heavy headers' inline functions
# again (pybind11's alone take about ten seconds), which dominates a build on
# few cores. Names at file scope must then be distinct within a folder.
function(velnor_unity_groups target sources)
  if(NOT VELNOR_UNITY_BUILD)
    return()
  endif()
  foreach(src IN LISTS sources)
    if(src MATCHES "/generated/units/([a-z_/]+)/[a-z_0-9]+_k([0-9]+)\\.cpp$")
      set_source_files_properties(${src}
                                PROPERTIES UNITY_GROUP "${CMAKE_MATCH_1}_k${CMAKE_MATCH_2}")
    elseif(src MATCHES "/(src|tests)/([a-z_/]+)/[a-z_0-9]+\\.cpp$")
      set_source_files_properties(${src}
                                PROPERTIES UNITY_GROUP "${CMAKE_MATCH_2}")
    endif()
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
endfunction()
