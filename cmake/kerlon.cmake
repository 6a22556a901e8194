# One static library per source folder: every .cpp below the folder is part of it.
# A folder links only the folders below it in the layering
# quorra < gnss < io < drivers < engine < recording < app, legacy.
function(kerlon_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  # A program's entry file (main.cpp) belongs to its executable, not to the library.
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} Threads::Threads)
  endif()
endfunction()

# One test executable per tests/<folder>/**/*_test.cpp, linked with GoogleTest's main;
# a test in a component folder (tests/drivers/nmea/x_test.cpp) is named drivers_nmea_x_test.
# Tests find their fixtures through KERLON_SOURCE_DIR (the checkout) and
# KERLON_BINARY_DIR (a scratch place in the build folder), and the look-up
# helper of the tests' own resolver (support/testresolver.h) through
# KERLON_TEST_LOOKUP.
function(kerlon_tests folder)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(t ${tests})
    get_filename_component(stem ${t} NAME_WE)
    file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR} ${t})
    get_filename_component(sub ${rel} DIRECTORY)
    if(sub)
      string(REPLACE "/" "_" sub ${sub})
      set(exe ${folder}_${sub}_${stem})
    else()
      set(exe ${folder}_${stem})
    endif()
    add_executable(${exe} ${t})
    target_link_libraries(${exe} PRIVATE ${ARG_LIBS} GTest::gtest_main GTest::gmock)
    target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    target_compile_definitions(${exe} PRIVATE
      KERLON_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      KERLON_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}"
      KERLON_TEST_LOOKUP="$<TARGET_FILE:kerlon_test_lookup>")
    add_dependencies(${exe} kerlon_test_lookup)
    # An executable whose tests need a fixed resource (a fixed loopback port) names it
    # in KERLON_TEST_LOCK_<exe>: ctest never runs two holders of one lock at once.
    set(props)
    if(DEFINED KERLON_TEST_LOCK_${exe})
      set(props PROPERTIES RESOURCE_LOCK ${KERLON_TEST_LOCK_${exe}})
    endif()
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} ${props})
  endforeach()
endfunction()
