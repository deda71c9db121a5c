# ircam.dll: the same exports as the Linux build, from the one list in
# core/exports.map, written as a module-definition file. The exports are
# undecorated cdecl names. Besides the DLL: libircam.dll.a (MinGW import
# library, from the linker) and ircam.lib (MSVC import library, from the
# .def with llvm-dlltool).
#
# cmake --install puts them where install(TARGETS) puts a DLL's parts: the
# DLL with the programs (CMAKE_INSTALL_BINDIR, where Windows finds it), the
# import libraries and the .def with the libraries (CMAKE_INSTALL_LIBDIR).
include(GNUInstallDirs)
file(READ ${PROJECT_SOURCE_DIR}/core/exports.map IRCAM_EXPORTS_MAP)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/core/exports.map)
string(REGEX REPLACE "/\\*[^*]*\\*/" "" IRCAM_EXPORTS_MAP "${IRCAM_EXPORTS_MAP}")
string(REGEX MATCH "global:([^}]*)local:" IRCAM_EXPORTS_GLOBAL "${IRCAM_EXPORTS_MAP}")
string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" IRCAM_EXPORT_NAMES "${CMAKE_MATCH_1}")
if(NOT IRCAM_EXPORT_NAMES)
  message(FATAL_ERROR "core/exports.map lists no exports")
endif()
set(IRCAM_DEF_TEXT "LIBRARY ircam.dll\nEXPORTS\n")
foreach(name ${IRCAM_EXPORT_NAMES})
  string(APPEND IRCAM_DEF_TEXT "    ${name}\n")
endforeach()
set(IRCAM_DEF_FILE ${PROJECT_BINARY_DIR}/ircam.def)
file(CONFIGURE OUTPUT ${IRCAM_DEF_FILE} CONTENT "${IRCAM_DEF_TEXT}" @ONLY)

target_sources(ircam PRIVATE ${IRCAM_DEF_FILE})
set_target_properties(ircam PROPERTIES
  PREFIX ""
  OUTPUT_NAME ircam
  IMPORT_PREFIX "lib"
  IMPORT_SUFFIX ".dll.a"
  RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}
  ARCHIVE_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}
  LINK_DEPENDS ${IRCAM_DEF_FILE})
# An export that were not cdecl would be named _Name@N and fail to match its
# .def line at link time.
target_link_options(ircam PRIVATE -Wl,--no-undefined)

find_program(IRCAM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-16 llvm-dlltool-15 llvm-dlltool-14)
if(IRCAM_DLLTOOL)
  add_custom_command(TARGET ircam POST_BUILD
    COMMAND ${IRCAM_DLLTOOL} -m i386 -d ${IRCAM_DEF_FILE} -D ircam.dll -l ${PROJECT_BINARY_DIR}/ircam.lib
    BYPRODUCTS ${PROJECT_BINARY_DIR}/ircam.lib
    COMMENT "MSVC import library ircam.lib"
    VERBATIM)
  install(FILES ${PROJECT_BINARY_DIR}/ircam.lib DESTINATION ${CMAKE_INSTALL_LIBDIR})
else()
  message(WARNING "llvm-dlltool not found: ircam.lib (MSVC import library) is not made")
endif()
install(FILES ${IRCAM_DEF_FILE} DESTINATION ${CMAKE_INSTALL_LIBDIR})
