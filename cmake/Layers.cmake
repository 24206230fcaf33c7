# The layers of the library and the check that keeps their includes apart
# (docs/architecture.md). The an_layer and an_checked calls of the top
# CMakeLists.txt are the layer table; nothing else states it.
#
# an_layer(<name> FOLDERS <path>... [USES <layer>...])
#   One layer: the object library an_<name>, compiled from the .cpp files that
#   the layer owns and linked to the layers it uses. A path is a folder or one
#   file, from the project root; a file belongs to the rule whose path holds
#   it most closely, so a folder (or a file) inside a layer's folder can belong
#   to another layer.
# an_checked(<name> FOLDERS <path>... USES <layer>... | ANY)
#   Code outside the library (tools, tests, benchmarks): its includes are
#   checked like a layer's, its targets are made where it lives.
# an_layers_done(EXPORTED_HEADERS <folder>... GENERATED_HEADERS <name>...)
#   After the last rule: gives every layer its sources, writes the table to
#   ${PROJECT_BINARY_DIR}/layers.json and adds the check (cmake/check_layers.py)
#   to the default build, re-run whenever a checked file changes; every layer
#   waits for it. The headers right in an exported folder are the interface a
#   host compiles against: they may include only each other, by paths from
#   themselves. Generated headers are found in no folder of the tree.
# an_layers_checked_first()
#   After the last target of the project: every target that compiles code (each
#   layer's object library, the libraries, the tools', tests' and benchmarks'
#   programs) depends on the check, so that building any single target
#   (cmake --build build --target <one>) runs the check before it compiles.
# an_link_layers(<target> <layer>...)
#   Links the object files of the layers and of every layer they use into a
#   program that needs some layers without the whole library.
#
# A layer may include the files of the layers it uses and of the layers those
# use, as far down as the table goes. The compiler does not hold a layer to
# that (every target has the project root as its include folder): the check
# does. The USES of an_checked may also name "exported", the headers right in
# the exported folders (for code that sees only what a host sees), or ANY
# (tests and benchmarks: not checked).

set_property(GLOBAL PROPERTY AN_RULES "")

function(_an_rule name kind)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "FOLDERS;USES")
  if(NOT arg_FOLDERS)
    message(FATAL_ERROR "layer table: ${name} names no folder")
  endif()
  set_property(GLOBAL APPEND PROPERTY AN_RULES ${name})
  set_property(GLOBAL PROPERTY AN_RULE_${name}_KIND ${kind})
  set_property(GLOBAL PROPERTY AN_RULE_${name}_FOLDERS ${arg_FOLDERS})
  set_property(GLOBAL PROPERTY AN_RULE_${name}_USES ${arg_USES})
endfunction()

function(an_layer name)
  _an_rule(${name} layer ${ARGN})
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "FOLDERS;USES")
  add_library(an_${name} OBJECT)
  target_include_directories(an_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_definitions(an_${name} PRIVATE AN_BUILDING_LIBRARY)
  target_link_libraries(an_${name} PUBLIC an_deps)
  foreach(used IN LISTS arg_USES)
    if(used STREQUAL "exported" OR used STREQUAL "ANY")
      message(FATAL_ERROR "layer table: the layer ${name} uses ${used}, which only code outside the library may")
    endif()
    target_link_libraries(an_${name} PUBLIC an_${used})
  endforeach()
endfunction()

function(an_checked name)
  _an_rule(${name} checked ${ARGN})
endfunction()

# The layers and every layer they use, in no particular order.
function(an_layer_closure var)
  set(pending ${ARGN})
  set(seen)
  while(pending)
    list(POP_FRONT pending layer)
    if(layer IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${layer})
    get_property(uses GLOBAL PROPERTY AN_RULE_${layer}_USES)
    list(APPEND pending ${uses})
  endwhile()
  set(${var} ${seen} PARENT_SCOPE)
endfunction()

function(an_link_layers target)
  an_layer_closure(layers ${ARGN})
  foreach(layer IN LISTS layers)
    target_link_libraries(${target} PRIVATE an_${layer})
  endforeach()
endfunction()

function(_an_json_list var)
  set(items)
  foreach(item IN LISTS ARGN)
    list(APPEND items "\"${item}\"")
  endforeach()
  list(JOIN items ", " joined)
  set(${var} "[${joined}]" PARENT_SCOPE)
endfunction()

function(an_layers_done)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "" "EXPORTED_HEADERS;GENERATED_HEADERS")
  get_property(rules GLOBAL PROPERTY AN_RULES)

  # Every source file below the top folders of the table (a new one re-runs
  # the configuration), claimed by the rules' paths longest first, so that the
  # closest path claims a file.
  set(claims)
  set(tops)
  foreach(rule IN LISTS rules)
    get_property(folders GLOBAL PROPERTY AN_RULE_${rule}_FOLDERS)
    foreach(folder IN LISTS folders)
      if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${folder})
        message(FATAL_ERROR "layer table: ${rule} names ${folder}, which does not exist")
      endif()
      string(LENGTH "${folder}" length)
      math(EXPR padded "10000 + ${length}")
      list(APPEND claims "${padded}|${folder}|${rule}")
      string(REGEX REPLACE "/.*" "" top "${folder}")
      list(APPEND tops ${top})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES tops)
  set(checked_files)
  foreach(top IN LISTS tops)
    file(GLOB_RECURSE files CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}
      ${PROJECT_SOURCE_DIR}/${top}/*.h ${PROJECT_SOURCE_DIR}/${top}/*.hpp ${PROJECT_SOURCE_DIR}/${top}/*.c
      ${PROJECT_SOURCE_DIR}/${top}/*.cc ${PROJECT_SOURCE_DIR}/${top}/*.cpp)
    list(APPEND checked_files ${files})
  endforeach()
  list(SORT claims ORDER DESCENDING)
  set(unclaimed ${checked_files})
  foreach(claim IN LISTS claims)
    string(REPLACE "|" ";" parts "${claim}")
    list(GET parts 1 folder)
    list(GET parts 2 rule)
    string(REGEX REPLACE "([][+.*()^$?|\\\\])" "\\\\\\1" pattern "${folder}")
    set(files ${unclaimed})
    list(FILTER files INCLUDE REGEX "^${pattern}(/|$)")
    list(FILTER unclaimed EXCLUDE REGEX "^${pattern}(/|$)")
    get_property(kind GLOBAL PROPERTY AN_RULE_${rule}_KIND)
    list(FILTER files INCLUDE REGEX "\\.(c|cc|cpp)$")
    if(kind STREQUAL "layer" AND files)
      list(TRANSFORM files PREPEND ${PROJECT_SOURCE_DIR}/)
      target_sources(an_${rule} PRIVATE ${files})
    endif()
  endforeach()
  list(TRANSFORM checked_files PREPEND ${PROJECT_SOURCE_DIR}/)

  set(entries)
  foreach(rule IN LISTS rules)
    get_property(kind GLOBAL PROPERTY AN_RULE_${rule}_KIND)
    get_property(folders GLOBAL PROPERTY AN_RULE_${rule}_FOLDERS)
    get_property(uses GLOBAL PROPERTY AN_RULE_${rule}_USES)
    _an_json_list(folders_json ${folders})
    _an_json_list(uses_json ${uses})
    list(APPEND entries
      "    {\"name\": \"${rule}\", \"kind\": \"${kind}\", \"folders\": ${folders_json}, \"uses\": ${uses_json}}")
  endforeach()
  list(JOIN entries ",\n" entries)
  _an_json_list(exported_json ${arg_EXPORTED_HEADERS})
  _an_json_list(generated_json ${arg_GENERATED_HEADERS})
  set(table ${PROJECT_BINARY_DIR}/layers.json)
  file(CONFIGURE OUTPUT ${table} CONTENT "{
  \"root\": \"${PROJECT_SOURCE_DIR}\",
  \"exported_headers\": ${exported_json},
  \"generated_headers\": ${generated_json},
  \"rules\": [
${entries}
  ]
}
" @ONLY)

  # The check: part of the default build, and every layer waits for it (see
  # an_layers_checked_first for the targets outside the library), so that a
  # build with an include across the table fails whatever it builds.
  find_program(AN_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
  set(stamp ${PROJECT_BINARY_DIR}/layers.checked)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${AN_PYTHON3} ${PROJECT_SOURCE_DIR}/cmake/check_layers.py ${table}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${PROJECT_SOURCE_DIR}/cmake/check_layers.py ${table} ${checked_files}
    COMMENT "Checking the includes against the layer table"
    VERBATIM)
  add_custom_target(an_layer_check ALL DEPENDS ${stamp})
  foreach(rule IN LISTS rules)
    get_property(kind GLOBAL PROPERTY AN_RULE_${rule}_KIND)
    if(kind STREQUAL "layer")
      add_dependencies(an_${rule} an_layer_check)
    endif()
  endforeach()
endfunction()

function(an_layers_checked_first)
  an_project_targets(targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      add_dependencies(${target} an_layer_check)
    endif()
  endforeach()
endfunction()

# an_project_targets(<variable>)
#   Every target that the project's folders have made so far, folder by
#   folder from the top.
function(an_project_targets variable)
  set(all)
  set(folders ${PROJECT_SOURCE_DIR})
  while(folders)
    list(POP_FRONT folders folder)
    get_property(subfolders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
    list(APPEND folders ${subfolders})
    get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
    list(APPEND all ${targets})
  endwhile()
  set(${variable} ${all} PARENT_SCOPE)
endfunction()
