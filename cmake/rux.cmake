# Helpers shared by every CMakeLists of the project.
#
# Headers are included by their path below src/ ("kernel/port/shim/kqor_sync.h"),
# but no target sees the whole of src/: each library stages its own headers
# (symbolic links) under build/include/<target>/<path below src>, and that
# directory is the library's include directory. A target therefore sees the
# headers of the libraries it links and nothing else, and an include of a
# layer it does not link fails to compile.

set(RUX_STAGE_ROOT ${CMAKE_BINARY_DIR}/include)

# rux_stage_headers(<target> <scope> dir...)
# Links every header (.h, .def) of the given source directories (not
# recursive) into the target's staging directory and adds that directory to
# the target's include path with <scope> (PUBLIC or INTERFACE).
function(rux_stage_headers target scope)
  set(stage ${RUX_STAGE_ROOT}/${target})
  file(REMOVE_RECURSE ${stage})
  foreach(dir ${ARGN})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/src ${dir})
    file(GLOB hdrs CONFIGURE_DEPENDS ${dir}/*.h ${dir}/*.def)
    foreach(h ${hdrs})
      get_filename_component(name ${h} NAME)
      file(MAKE_DIRECTORY ${stage}/${rel})
      file(CREATE_LINK ${h} ${stage}/${rel}/${name} SYMBOLIC)
    endforeach()
  endforeach()
  file(MAKE_DIRECTORY ${stage})
  target_include_directories(${target} ${scope} ${stage})
endfunction()

# rux_library(<target> [DIRS dirs...] [PUBLIC libs...] [PRIVATE libs...] [NO_EXCEPTIONS])
# A library (shared when RUX_SHARED_LIBS is on, static otherwise) made of every .cpp/.c file of the given directories (not
# recursive; default: the current directory), with its headers staged as
# above. A library with no sources yet is an interface target that only
# offers its headers. PUBLIC lists what the library's headers expose (the
# caller sees those headers too); PRIVATE what only its sources use.
function(rux_library target)
  cmake_parse_arguments(L "NO_EXCEPTIONS" "" "DIRS;PUBLIC;PRIVATE" ${ARGN})
  if(NOT L_DIRS)
    set(L_DIRS ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  set(srcs)
  foreach(dir ${L_DIRS})
    file(GLOB s CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
    list(APPEND srcs ${s})
  endforeach()
  if(NOT srcs)
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE ${L_PUBLIC})
    rux_stage_headers(${target} INTERFACE ${L_DIRS})
    return()
  endif()
  if(RUX_SHARED_LIBS)
    add_library(${target} SHARED ${srcs})
    # The library's own link proves its layering: a call into a layer it
    # does not link is an undefined reference and fails the build.
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  else()
    add_library(${target} STATIC ${srcs})
  endif()
  target_link_libraries(${target} PUBLIC ${L_PUBLIC} PRIVATE ${L_PRIVATE})
  rux_stage_headers(${target} PUBLIC ${L_DIRS})
  if(L_NO_EXCEPTIONS)
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions>)
  endif()
endfunction()

# rux_glob_library(<target> [NO_EXCEPTIONS] [DEPS libs...]): rux_library of
# the current directory whose dependencies are all public.
function(rux_glob_library target)
  cmake_parse_arguments(L "NO_EXCEPTIONS" "" "DEPS" ${ARGN})
  set(extra)
  if(L_NO_EXCEPTIONS)
    set(extra NO_EXCEPTIONS)
  endif()
  rux_library(${target} PUBLIC ${L_DEPS} ${extra})
endfunction()

# rux_layer_check(<library>)
# Proves that a layer links on its own against the layers below it. Over
# static libraries that is a program that takes every object of the library (whole archive) and only
# what the library itself declares it links. A call into a layer above, or
# into one the library does not link, is an undefined reference and fails
# the build.
function(rux_layer_check lib)
  if(RUX_SHARED_LIBS)
    # A shared library is linked with --no-undefined (rux_library): its
    # own link is the check.
    return()
  endif()
  set(main ${CMAKE_BINARY_DIR}/layer_check_main.c)
  if(NOT EXISTS ${main})
    file(WRITE ${main} "int main(void) { return 0; }\n")
  endif()
  add_executable(layer_check_${lib} ${main})
  target_link_libraries(layer_check_${lib} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${lib}>")
  set_target_properties(layer_check_${lib} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/layer_check)
endfunction()

# rux_test(<name> SOURCES files... LIBS libs... [DEFINES defs...] [TSAN] [TIMEOUT s] [LABELS l...])
# A GoogleTest program registered with CTest. TSAN marks tests that also run
# in the ThreadSanitizer build; in that build only TSAN tests are built, so
# settings of a test's target belong in this call (DEFINES), not after it.
function(rux_test name)
  cmake_parse_arguments(T "TSAN" "TIMEOUT" "SOURCES;LIBS;LABELS;DEFINES" ${ARGN})
  if(RUX_SANITIZER STREQUAL "tsan" AND NOT T_TSAN)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  if(T_DEFINES)
    target_compile_definitions(${name} PRIVATE ${T_DEFINES})
  endif()
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(labels ${T_LABELS})
  if(T_TSAN)
    list(APPEND labels tsan)
    add_dependencies(rux_tsan_tests ${name})
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${labels}")
  # A parallel run starts the tests of higher cost first. Before ctest has
  # timed a test (a fresh build folder, as in CI) a test given a limit above
  # the default is taken as long and started first, so it does not start
  # last and end the run late; the others keep their order.
  if(T_TIMEOUT GREATER 300)
    set_tests_properties(${name} PROPERTIES COST ${T_TIMEOUT})
  endif()
endfunction()
