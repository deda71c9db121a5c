# Installs the built library into a temporary prefix, moves the prefix
# (the installed files must not depend on where they were put), and builds
# and runs the tiny host of tests/install/host against it: with
# find_package(ircam CONFIG) (from its build tree and installed), and with
# the compiler flags of pkg-config (with the run path docs/install.md gives, and
# with LD_LIBRARY_PATH). Each run must load the prefix's own library.
# With -DTOOLS=ircam-sim,... the tools must be in the prefix's bin/, and
# TOOLS_SCRIPT (tests/install/installed_tools.sh) runs them there.
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DHOST_SOURCE=... -DC_COMPILER=...
#         -DGENERATOR=... -DPKG_CONFIG=... -DVERSION=... [-DTOOLS=... -DTOOLS_SCRIPT=...]
#         -P install_test.cmake
foreach(var BUILD_DIR WORK_DIR HOST_SOURCE C_COMPILER GENERATOR PKG_CONFIG VERSION)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "install_test.cmake needs -D${var}=...")
  endif()
endforeach()

function(run what)  # run WHAT COMMAND... : fails the test unless it exits with 0
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
                  TIMEOUT 120)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

# A host run finds the library by what it was built with, not by the
# environment this test runs in.
unset(ENV{LD_LIBRARY_PATH})

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/staged)
file(RENAME ${WORK_DIR}/staged ${WORK_DIR}/prefix)
set(prefix ${WORK_DIR}/prefix)
file(GLOB_RECURSE pc_files ${prefix}/*/ircam.pc)
file(GLOB_RECURSE config_files ${prefix}/*/ircamConfig.cmake)
if(NOT EXISTS ${prefix}/include/ircam.h OR NOT pc_files OR NOT config_files)
  message(FATAL_ERROR "the prefix lacks the header, ircam.pc or ircamConfig.cmake")
endif()

get_filename_component(pc_dir ${pc_files} DIRECTORY)
get_filename_component(libdir ${pc_dir} DIRECTORY)
get_filename_component(real_libdir ${libdir} REALPATH)

# run_host WHAT BINARY: runs a host, which must pass and load libircam.so
# from the prefix (a copy elsewhere, the build tree's say, would hide a host
# that cannot find the installed one).
function(run_host what binary)
  run("${what}" ${binary})
  if(NOT last_output MATCHES "ircam_host: library ([^\n]*)")
    message(FATAL_ERROR "${what} did not say which library it loaded:\n${last_output}")
  endif()
  if(NOT CMAKE_MATCH_1 STREQUAL "${real_libdir}/libircam.so")
    message(FATAL_ERROR "${what} loaded ${CMAKE_MATCH_1}, not the prefix's ${real_libdir}/libircam.so")
  endif()
  message(STATUS "${what}: ${last_output}")
endfunction()

# 1. find_package(ircam CONFIG): ircam::ircam with its version.
run("configuring the host with find_package"
    ${CMAKE_COMMAND} -S ${HOST_SOURCE} -B ${WORK_DIR}/cmake-host -G ${GENERATOR}
    -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
    -DCMAKE_INSTALL_PREFIX=${WORK_DIR}/host-prefix)
if(NOT last_output MATCHES "ircam ${VERSION} from ${prefix}/")
  message(FATAL_ERROR "find_package did not find ircam ${VERSION} in the prefix:\n${last_output}")
endif()
run("building the host with find_package" ${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-host)
run_host("the find_package host" ${WORK_DIR}/cmake-host/ircam_host)
run("installing the find_package host" ${CMAKE_COMMAND} --install ${WORK_DIR}/cmake-host)
run_host("the installed find_package host" ${WORK_DIR}/host-prefix/bin/ircam_host)

# 2. pkg-config: the flags build the host; it starts with the library's
# folder as its run path (the line of docs/install.md) or in LD_LIBRARY_PATH.
set(ENV{PKG_CONFIG_LIBDIR} ${pc_dir})  # this prefix only, not the system's
set(ENV{PKG_CONFIG_PATH} "")
run("pkg-config --modversion" ${PKG_CONFIG} --modversion ircam)
string(STRIP "${last_output}" pc_version)
if(NOT pc_version STREQUAL VERSION)
  message(FATAL_ERROR "ircam.pc gives version '${pc_version}', the project is ${VERSION}")
endif()
run("pkg-config --cflags --libs" ${PKG_CONFIG} --cflags --libs ircam)
separate_arguments(pc_flags UNIX_COMMAND "${last_output}")
run("pkg-config --variable=libdir" ${PKG_CONFIG} --variable=libdir ircam)
string(STRIP "${last_output}" pc_libdir)
run("compiling the host with the flags of pkg-config and its run path"
    ${C_COMPILER} -std=c99 -Wall -Wextra -Wpedantic -Werror ${HOST_SOURCE}/host.c ${pc_flags}
    -Wl,-rpath,${pc_libdir} -o ${WORK_DIR}/pkg-config-rpath-host)
run_host("the pkg-config host with its run path" ${WORK_DIR}/pkg-config-rpath-host)
run("compiling the host with the flags of pkg-config"
    ${C_COMPILER} -std=c99 -Wall -Wextra -Wpedantic -Werror ${HOST_SOURCE}/host.c ${pc_flags}
    -o ${WORK_DIR}/pkg-config-host)
set(ENV{LD_LIBRARY_PATH} ${libdir})
run_host("the pkg-config host with LD_LIBRARY_PATH" ${WORK_DIR}/pkg-config-host)
unset(ENV{LD_LIBRARY_PATH})

# 3. The version file refuses a later minor version.
execute_process(COMMAND ${CMAKE_COMMAND} -S ${HOST_SOURCE} -B ${WORK_DIR}/too-new -G ${GENERATOR}
                -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_PREFIX_PATH=${prefix} -DIRCAM_HOST_WANTS=99.0
                RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET TIMEOUT 120)
if(rc EQUAL 0)
  message(FATAL_ERROR "find_package(ircam 99.0) accepted version ${VERSION}")
endif()

# 4. The tools: installed into bin/, each answers --help from the moved
# prefix, and the script runs them there as docs/install.md tells a user to.
if(DEFINED TOOLS)
  string(REPLACE "," ";" TOOLS "${TOOLS}")
  foreach(tool ${TOOLS})
    if(NOT EXISTS ${prefix}/bin/${tool} OR IS_DIRECTORY ${prefix}/bin/${tool})
      message(FATAL_ERROR "cmake --install put no ${tool} into bin/")
    endif()
    run("${tool} --help" ${prefix}/bin/${tool} --help)
  endforeach()
  if(DEFINED TOOLS_SCRIPT)
    run("the installed tools" sh ${TOOLS_SCRIPT} ${prefix} ${libdir} ${WORK_DIR}/tools-run)
    message(STATUS "installed tools:\n${last_output}")
  endif()
endif()
