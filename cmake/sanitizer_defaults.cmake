# sanitizer_defaults.cmake - adds cmake/sanitizer_defaults.c (the runtime's
# default options) to every program of the build. Included at the end of the
# top-level CMakeLists.txt, once every folder has defined its targets.

# Appends to ${out} the executables defined in ${dir} and below it.
function(ircam_collect_executables dir out)
  set(found ${${out}})
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      list(APPEND found ${target})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    ircam_collect_executables(${subdir} found)
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

set(IRCAM_SANITIZED_PROGRAMS "")
ircam_collect_executables(${PROJECT_SOURCE_DIR} IRCAM_SANITIZED_PROGRAMS)
foreach(program ${IRCAM_SANITIZED_PROGRAMS})
  target_sources(${program} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/sanitizer_defaults.c)
endforeach()
