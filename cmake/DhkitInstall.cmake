# The installed kit: the public headers under <prefix>/include/dhkit/ (rewritten to include each
# other as <dhkit/...>, see install-header.py), the shared libraries, the CMake package
# (find_package(dhkit): dhkitConfig.cmake, dhkitConfigVersion.cmake, dhkitTargets.cmake), one
# pkg-config file per library, the simulator dh-sim, and the API documentation target "docs".
include_guard(GLOBAL)
include(CMakePackageConfigHelpers)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# --- Public headers, in their installed form, under the build's include/dhkit/ too: an
# add_subdirectory() host and the examples include them exactly as an installed kit's.
file(STRINGS ${PROJECT_SOURCE_DIR}/cmake/public-headers.txt DHKIT_PUBLIC_HEADERS REGEX "^[^#]")
if(TARGET dhkit_platform_desktop_shared)
  list(APPEND DHKIT_PUBLIC_HEADERS platform/desktop/DesktopBackend.h)
endif()
set(dhkit_header_list ${PROJECT_BINARY_DIR}/dhkit-public-headers.txt)
list(JOIN DHKIT_PUBLIC_HEADERS "\n" dhkit_header_text)
file(CONFIGURE OUTPUT ${dhkit_header_list} CONTENT "${dhkit_header_text}\n")
# One run of the script writes them all (a Python start per header took longer than the work).
set(dhkit_header_outputs "")
set(dhkit_header_sources "")
set(dhkit_header_args "")
foreach(header ${DHKIT_PUBLIC_HEADERS})
  set(out ${DHKIT_GENERATED_INCLUDE_DIR}/dhkit/${header})
  list(APPEND dhkit_header_outputs ${out})
  list(APPEND dhkit_header_sources ${PROJECT_SOURCE_DIR}/${header})
  list(APPEND dhkit_header_args ${header} ${out})
endforeach()
add_custom_command(
  OUTPUT ${dhkit_header_outputs}
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/install-header.py ${dhkit_header_list}
          ${PROJECT_SOURCE_DIR} ${dhkit_header_args}
  DEPENDS ${dhkit_header_sources} ${PROJECT_SOURCE_DIR}/cmake/install-header.py ${dhkit_header_list}
  COMMENT "Public headers under include/dhkit" VERBATIM)
configure_file(${PROJECT_SOURCE_DIR}/cmake/Version.h.in ${DHKIT_GENERATED_INCLUDE_DIR}/dhkit/Version.h @ONLY)
add_custom_target(dhkit_headers ALL DEPENDS ${dhkit_header_outputs})

install(DIRECTORY ${DHKIT_GENERATED_INCLUDE_DIR}/dhkit DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        COMPONENT development)

# --- Libraries and the CMake package.
get_property(dhkit_shared GLOBAL PROPERTY DHKIT_SHARED_LIBRARIES)
foreach(lib ${dhkit_shared})
  target_compile_features(${lib} INTERFACE cxx_std_20)
endforeach()
install(TARGETS ${dhkit_shared} EXPORT dhkitTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development)
set(dhkit_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/dhkit)
install(EXPORT dhkitTargets NAMESPACE dhkit:: DESTINATION ${dhkit_cmake_dir} COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/dhkitConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/dhkitConfig.cmake INSTALL_DESTINATION ${dhkit_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/dhkitConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/dhkitConfig.cmake ${PROJECT_BINARY_DIR}/dhkitConfigVersion.cmake
        DESTINATION ${dhkit_cmake_dir} COMPONENT development)

# --- pkg-config: dhkit-ombrel, dhkit-tavelin, dhkit-korvu, dhkit-platform (and
# dhkit-platform-desktop). The prefix is found from the file's own place, so an installed tree
# can be moved.
set(dhkit_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH dhkit_pc_to_prefix /prefix/${dhkit_pc_dir} /prefix)
string(REGEX REPLACE "/$" "" dhkit_pc_to_prefix "${dhkit_pc_to_prefix}")
function(dhkit_pkg_config name lib description requires)
  set(DHKIT_PC_NAME dhkit-${name})
  set(DHKIT_PC_LIB ${lib})
  set(DHKIT_PC_DESCRIPTION "${description}")
  set(DHKIT_PC_REQUIRES "${requires}")
  set(DHKIT_PC_PREFIX "\${pcfiledir}/${dhkit_pc_to_prefix}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/dhkit.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/dhkit-${name}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/dhkit-${name}.pc DESTINATION ${dhkit_pc_dir}
          COMPONENT development)
endfunction()
dhkit_pkg_config(platform dhkit_platform "Digital-human kit: platform interfaces and backends"
                 "nlohmann_json >= 3")
dhkit_pkg_config(korvu korvu "Digital-human kit: RTC room library" "dhkit-platform = ${PROJECT_VERSION}")
dhkit_pkg_config(tavelin tavelin "Digital-human kit: core library"
                 "dhkit-korvu = ${PROJECT_VERSION}, dhkit-platform = ${PROJECT_VERSION}, nlohmann_json >= 3")
dhkit_pkg_config(ombrel ombrel "Digital-human kit: the cloud view a host app embeds"
                 "dhkit-tavelin = ${PROJECT_VERSION}")
if(TARGET dhkit_platform_desktop_shared)
  dhkit_pkg_config(platform-desktop dhkit_platform_desktop
                   "Digital-human kit: GTK 4 and WebKitGTK platform backend" "dhkit-platform = ${PROJECT_VERSION}")
endif()

install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/README.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT development)

# --- API documentation of the installed headers: cmake --build build --target docs
# (build/docs/html/index.html). Warnings are errors.
find_program(DOXYGEN_PROGRAM doxygen)
if(DOXYGEN_PROGRAM)
  set(DHKIT_DOCS_INPUT ${DHKIT_GENERATED_INCLUDE_DIR}/dhkit)
  set(DHKIT_DOCS_OUTPUT ${PROJECT_BINARY_DIR}/docs)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/Doxyfile.in ${PROJECT_BINARY_DIR}/Doxyfile @ONLY)
  add_custom_target(docs
    COMMAND ${DOXYGEN_PROGRAM} ${PROJECT_BINARY_DIR}/Doxyfile
    DEPENDS dhkit_headers
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
    COMMENT "API documentation in ${DHKIT_DOCS_OUTPUT}/html" VERBATIM)
else()
  message(STATUS "doxygen not found: no docs target (scripts/install-deps installs it)")
endif()
