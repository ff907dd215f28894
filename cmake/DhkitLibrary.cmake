# The kit's libraries, each built once as objects (hidden visibility) and linked twice:
#
#   dhkit_<name>          what the repository's own programs, tests, benchmarks and the simulator
#                         link: a static archive of the objects (linked whole with WHOLE_ARCHIVE,
#                         so that backends that register themselves as they load are there),
#                         with the repository root as include directory (internal headers
#                         included).
#   dhkit_<name>_shared   the installed shared library (dhkit::<name>): SONAME from the project
#                         version, exports only what DHKIT_EXPORT marks, includes only the
#                         installed headers (<dhkit/...>), resolves its siblings through $ORIGIN.
#
# Usage:
#   dhkit_library(<name> SOURCES <files...>
#                 [OUTPUT_NAME <file name>]            # lib<file name>.so (default dhkit_<name>)
#                 [KIT_DEPS <kit libraries...>]        # public, by <name>
#                 [PUBLIC <targets...>] [PRIVATE <targets...>]
#                 [PUBLIC_DEFINITIONS <defs...>] [PRIVATE_DEFINITIONS <defs...>]
#                 [OBJECTS <object libraries...>]      # linked into both
#                 [SHARED_OBJECTS <object libraries...>]  # linked into the shared library only
#                 [SHARED_PRIVATE <targets...>]        # what those objects need
#                 [WHOLE_ARCHIVE]                      # in-tree programs link every object
#                 [NO_SHARED])                         # in-tree only (no installed library)
include_guard(GLOBAL)

set(DHKIT_GENERATED_INCLUDE_DIR ${PROJECT_BINARY_DIR}/include)

# Symbols outside the kit's namespaces (template instances of the standard library, of JSON and
# Boost) stay local even where the compiler gives them default visibility.
set(DHKIT_VERSION_SCRIPT ${PROJECT_SOURCE_DIR}/cmake/dhkit.map)

function(dhkit_library name)
  cmake_parse_arguments(
    PARSE_ARGV 1 arg "NO_SHARED;WHOLE_ARCHIVE" "OUTPUT_NAME"
    "SOURCES;KIT_DEPS;PUBLIC;PRIVATE;PUBLIC_DEFINITIONS;PRIVATE_DEFINITIONS;OBJECTS;SHARED_OBJECTS;SHARED_PRIVATE")
  if(NOT arg_OUTPUT_NAME)
    set(arg_OUTPUT_NAME dhkit_${name})
  endif()

  set(objects dhkit_${name}_objects)
  add_library(${objects} OBJECT ${arg_SOURCES})
  set_target_properties(${objects} PROPERTIES CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden)
  target_include_directories(${objects} PUBLIC ${PROJECT_SOURCE_DIR} ${DHKIT_GENERATED_INCLUDE_DIR})
  target_compile_definitions(${objects} PUBLIC ${arg_PUBLIC_DEFINITIONS} PRIVATE ${arg_PRIVATE_DEFINITIONS})
  set(kit_objects "")
  foreach(dep ${arg_KIT_DEPS})
    list(APPEND kit_objects dhkit_${dep}_objects)
  endforeach()
  # Usage requirements only: an object library's objects go to the targets that link it directly.
  target_link_libraries(${objects} PUBLIC ${kit_objects} ${arg_PUBLIC} PRIVATE ${arg_PRIVATE})

  # In-tree: the archive, through the interface target named after the library.
  add_library(dhkit_${name}_static STATIC)
  target_link_libraries(dhkit_${name}_static PUBLIC ${objects} PRIVATE ${arg_OBJECTS} ${arg_PRIVATE})
  foreach(dep ${arg_KIT_DEPS})
    target_link_libraries(dhkit_${name}_static PUBLIC dhkit_${dep})
  endforeach()
  set_target_properties(dhkit_${name}_static PROPERTIES OUTPUT_NAME dhkit_${name}_internal)
  add_library(dhkit_${name} INTERFACE)
  if(arg_WHOLE_ARCHIVE)
    target_link_libraries(dhkit_${name} INTERFACE "$<LINK_LIBRARY:WHOLE_ARCHIVE,dhkit_${name}_static>")
  else()
    target_link_libraries(dhkit_${name} INTERFACE dhkit_${name}_static)
  endif()

  if(arg_NO_SHARED)
    return()
  endif()
  set(shared dhkit_${name}_shared)
  add_library(${shared} SHARED)
  add_library(dhkit::${name} ALIAS ${shared})
  target_link_libraries(${shared} PRIVATE ${objects} ${arg_OBJECTS} ${arg_SHARED_OBJECTS} ${arg_PRIVATE}
                                          ${arg_SHARED_PRIVATE})
  foreach(dep ${arg_KIT_DEPS})
    # A dependency without a shared library of its own is linked in through SHARED_OBJECTS.
    if(TARGET dhkit_${dep}_shared)
      target_link_libraries(${shared} PUBLIC dhkit_${dep}_shared)
    endif()
  endforeach()
  target_link_libraries(${shared} PUBLIC ${arg_PUBLIC})
  target_include_directories(${shared} INTERFACE $<BUILD_INTERFACE:${DHKIT_GENERATED_INCLUDE_DIR}>
                                                 $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  set_target_properties(
    ${shared}
    PROPERTIES OUTPUT_NAME ${arg_OUTPUT_NAME}
               EXPORT_NAME ${name}
               VERSION ${PROJECT_VERSION}
               SOVERSION ${PROJECT_VERSION_MAJOR}
               # Installed libraries find each other beside themselves, never in the build tree.
               INSTALL_RPATH "$ORIGIN"
               LINK_DEPENDS ${DHKIT_VERSION_SCRIPT})
  target_link_options(${shared} PRIVATE "LINKER:--version-script=${DHKIT_VERSION_SCRIPT}")
  # Everything a library needs is linked into it or named as a dependency (sanitizer runtimes
  # live in the program, so sanitizer builds cannot check this).
  if(DH_SANITIZE STREQUAL "" AND NOT DH_BUILD_FUZZ)
    target_link_options(${shared} PRIVATE "LINKER:--no-undefined")
  endif()
  add_dependencies(${shared} dhkit_headers)
  set_property(GLOBAL APPEND PROPERTY DHKIT_SHARED_LIBRARIES ${shared})
endfunction()
