# Include roots and App's rooms.
#
# Every library exports only its own include root: a folder in the build tree
# holding links to its own headers under the prefix they are included by
# (build/include/<target>/shell/kit/theme.h -> app/shell/kit/theme.h). A file
# can therefore include only the headers of its own target and of the targets
# it declares as dependencies; an include that reaches up fails to build.

# orlimar_include_root(<target> <prefix> <folder> [RECURSE] [EXCLUDE <subfolder>...])
# Links the headers of <folder> (with RECURSE its subfolders too, except the
# EXCLUDE ones) under <prefix> in the include root of the INTERFACE or normal
# target <target>.
function(orlimar_include_root target prefix folder)
  cmake_parse_arguments(R "RECURSE" "" "EXCLUDE" ${ARGN})
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  # The root holds plain folders and links to files only, so this never
  # touches the sources.
  file(REMOVE_RECURSE ${root})
  if(R_RECURSE)
    file(GLOB_RECURSE headers CONFIGURE_DEPENDS RELATIVE ${folder} ${folder}/*.h)
  else()
    file(GLOB headers CONFIGURE_DEPENDS RELATIVE ${folder} ${folder}/*.h)
  endif()
  foreach(header ${headers})
    set(skip FALSE)
    foreach(excluded ${R_EXCLUDE})
      if(header MATCHES "^${excluded}/")
        set(skip TRUE)
      endif()
    endforeach()
    if(NOT skip)
      get_filename_component(dir ${root}/${prefix}/${header} DIRECTORY)
      file(MAKE_DIRECTORY ${dir})
      file(CREATE_LINK ${folder}/${header} ${root}/${prefix}/${header} SYMBOLIC)
    endif()
  endforeach()
  file(MAKE_DIRECTORY ${root})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()

# orlimar_app_room(<name> PREFIX <prefix> [DEPS <room>...] [LIBS <library>...] SOURCES ...)
# One room of App: an OBJECT library <name> whose objects go into libApp.so,
# and <name>_api, its include root (the headers of the current folder under
# <prefix>) with the include roots of the rooms it may use (DEPS, lower rooms
# only) and the engine's. Tests and demos of the room link App and <name>_api.
# LIBS are linked privately into the room and into App.
function(orlimar_app_room name)
  cmake_parse_arguments(R "" "PREFIX" "DEPS;LIBS;SOURCES" ${ARGN})
  add_library(${name}_api INTERFACE)
  orlimar_include_root(${name}_api ${R_PREFIX} ${CMAKE_CURRENT_SOURCE_DIR})
  set(dep_apis)
  foreach(dep ${R_DEPS})
    list(APPEND dep_apis ${dep}_api)
  endforeach()
  target_link_libraries(${name}_api INTERFACE orlimar_engine Qt6::Widgets ${dep_apis})

  add_library(${name} OBJECT ${R_SOURCES})
  target_link_libraries(${name} PUBLIC ${name}_api PRIVATE ${R_LIBS})
  target_compile_definitions(${name} PRIVATE ORLIMAR_VERSION="${PROJECT_VERSION}")
  set_target_properties(${name} PROPERTIES AUTOMOC ON)
  # Generated headers (the message catalogue, the bridge codec) exist before
  # any room compiles.
  get_property(codegen GLOBAL PROPERTY ORLIMAR_APP_CODEGEN)
  if(codegen)
    add_dependencies(${name} ${codegen})
  endif()
  target_link_libraries(App PRIVATE ${name} ${R_LIBS})
endfunction()

# orlimar_testkit(<name> <prefix> [LIBS ...]): the test helpers in the testkit/
# folder of the current room, for tests and demos only (header-only).
function(orlimar_testkit name prefix)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  add_library(${name} INTERFACE)
  orlimar_include_root(${name} ${prefix}/testkit ${CMAKE_CURRENT_SOURCE_DIR}/testkit)
  target_link_libraries(${name} INTERFACE orlimar_engine_testkit ${T_LIBS})
endfunction()

# orlimar_add_demo(<name> <source> LIBS ...): a manual look at a room's
# screens (renders or shows them; not installed, not a test), built only
# when the tests and the demos are (ORLIMAR_BUILD_DEMOS).
function(orlimar_add_demo name source)
  cmake_parse_arguments(D "" "" "LIBS" ${ARGN})
  if(NOT ORLIMAR_BUILD_TESTS OR NOT ORLIMAR_BUILD_DEMOS)
    return()
  endif()
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE App ${D_LIBS})
endfunction()
