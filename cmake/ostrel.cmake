# One static library per folder of src/. A folder's sources are globbed (not
# recursively: a sub-folder is its own library) so that adding a file never
# needs an edit outside the folder that owns it.
function(ostrel_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  if(sources)
    add_library(ostrel_${name} STATIC ${sources})
    target_include_directories(ostrel_${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(ostrel_${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  else()
    # Header-only so far.
    add_library(ostrel_${name} INTERFACE)
    target_include_directories(ostrel_${name} INTERFACE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(ostrel_${name} INTERFACE ${ARG_DEPS} Threads::Threads)
  endif()
  add_library(ostrel::${name} ALIAS ostrel_${name})
endfunction()

# One GoogleTest binary per folder of tests/, named after it; every test case
# becomes its own ctest entry labelled with the folder name and any LABELS.
function(ostrel_test name)
  cmake_parse_arguments(ARG "" "" "DEPS;LABELS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  if(NOT sources)
    return()
  endif()
  add_executable(${name}_tests ${sources})
  target_link_libraries(${name}_tests PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name}_tests PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  # Discovery flattens a list value, so each label is passed as its own
  # LABELS property for ctest to collect them all.
  set(label_properties LABELS ${name})
  foreach(label IN LISTS ARG_LABELS)
    list(APPEND label_properties LABELS ${label})
  endforeach()
  gtest_discover_tests(${name}_tests
    DISCOVERY_MODE PRE_TEST
    PROPERTIES ${label_properties} TIMEOUT 120)
endfunction()
