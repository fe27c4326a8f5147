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

# orlimar_app_room(<name> PREFIX <prefix> [PUBLIC_DEPS <room>...] [DEPS <room>...]
#                  [LIBS <library>...] SOURCES ...)
# One room of App: an OBJECT library <name> whose objects go into libApp.so.
# A room names the rooms it includes directly, and only those: PUBLIC_DEPS
# are the rooms its headers include (whoever includes its headers gets their
# headers too), DEPS the rooms only its sources include. Nothing is passed on
# beyond that, so a room that includes a header of a room it does not name
# fails to build; tests/layering checks the other way (a room named but never
# included) and app/CMakeLists.txt refuses a cycle between rooms.
#   <name>_root  the room's include root (the headers of the current folder
#                under <prefix>) with its PUBLIC_DEPS' roots; what the room
#                and the rooms above it compile against.
#   <name>_api   the same with every room below it, for the room's tests,
#                testkit and demos, which may include anything lower.
# LIBS are linked privately into the room and into App.
function(orlimar_app_room name)
  cmake_parse_arguments(R "" "PREFIX" "PUBLIC_DEPS;DEPS;LIBS;SOURCES" ${ARGN})
  add_library(${name}_root INTERFACE)
  orlimar_include_root(${name}_root ${R_PREFIX} ${CMAKE_CURRENT_SOURCE_DIR})
  set(public_roots)
  set(private_roots)
  set(dep_apis)
  foreach(dep ${R_PUBLIC_DEPS})
    list(APPEND public_roots ${dep}_root)
    list(APPEND dep_apis ${dep}_api)
  endforeach()
  foreach(dep ${R_DEPS})
    list(APPEND private_roots ${dep}_root)
    list(APPEND dep_apis ${dep}_api)
  endforeach()
  target_link_libraries(${name}_root INTERFACE orlimar_engine Qt6::Widgets ${public_roots})
  add_library(${name}_api INTERFACE)
  target_link_libraries(${name}_api INTERFACE ${name}_root ${dep_apis})
  string(REPLACE ";" "," public_list "${R_PUBLIC_DEPS}")
  string(REPLACE ";" "," private_list "${R_DEPS}")
  set_property(GLOBAL APPEND PROPERTY ORLIMAR_APP_ROOMS
               "${name}|${R_PREFIX}|${CMAKE_CURRENT_SOURCE_DIR}|${public_list}|${private_list}")

  add_library(${name} OBJECT ${R_SOURCES})
  target_link_libraries(${name} PRIVATE ${name}_root ${private_roots} ${R_LIBS})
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

# orlimar_check_rooms(<file>): after every room is declared. Stops the
# configuration when the rooms' dependencies form a cycle (naming the rooms
# on it), and writes one line per room to <file> for the layering test:
# name|prefix|folder|public deps|deps, the lists comma-separated.
function(orlimar_check_rooms file)
  get_property(rooms GLOBAL PROPERTY ORLIMAR_APP_ROOMS)
  set(names)
  foreach(room ${rooms})
    string(REPLACE "|" ";" fields "${room}")
    list(GET fields 0 n)
    list(GET fields 3 pub)
    list(GET fields 4 priv)
    string(REPLACE "," ";" deps "${pub},${priv}")
    list(REMOVE_ITEM deps "")
    set(deps_of_${n} ${deps})
    list(APPEND names ${n})
  endforeach()
  # Take away, again and again, the rooms whose dependencies are all taken
  # away; whatever stays behind lies on a cycle or depends on one.
  set(left ${names})
  set(progress TRUE)
  while(left AND progress)
    set(progress FALSE)
    foreach(n ${left})
      set(ready TRUE)
      foreach(d ${deps_of_${n}})
        list(FIND left ${d} at)
        if(NOT at EQUAL -1)
          set(ready FALSE)
        endif()
      endforeach()
      if(ready)
        list(REMOVE_ITEM left ${n})
        set(progress TRUE)
      endif()
    endforeach()
  endwhile()
  list(JOIN rooms "\n" lines)
  file(WRITE ${file} "${lines}\n")
  if(left)
    list(JOIN left ", " stuck)
    message(FATAL_ERROR "App's rooms depend on each other in a cycle; these rooms are on it or depend on it: ${stuck}")
  endif()
endfunction()
