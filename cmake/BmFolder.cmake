# bm_folder_library(<folder> LIBS <libraries>...): the static library bm_<folder>
# from every .cpp/.c file directly in the folder (none yet: an interface library).
function(bm_folder_library folder)
  cmake_parse_arguments(F "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  if(sources)
    add_library(bm_${folder} STATIC ${sources})
    target_include_directories(bm_${folder} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(bm_${folder} PUBLIC ${F_LIBS})
  else()
    add_library(bm_${folder} INTERFACE)
    target_include_directories(bm_${folder} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(bm_${folder} INTERFACE ${F_LIBS})
  endif()
endfunction()

# bm_folder_tests(<folder> LIBS <libraries>... PROPERTIES <ctest properties>...):
# one test program <folder>_tests from every *_test.cpp in the current test folder.
function(bm_folder_tests folder)
  cmake_parse_arguments(F "" "" "LIBS;PROPERTIES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(sources)
    bm_add_test(${folder}_tests SOURCES ${sources} LIBS bm_${folder} ${F_LIBS} PROPERTIES ${F_PROPERTIES})
  endif()
endfunction()
