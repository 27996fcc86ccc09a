# bm_folder_library(<folder> LIBS <libraries>... PRIVATE_LIBS <libraries>...):
# the static library bm_<folder> from every .cpp/.c file directly in the folder
# (none yet: an interface library). LIBS are what the folder's headers need
# (the folders below it, and a third-party library a header includes);
# PRIVATE_LIBS are the third-party libraries only its sources use, so that no
# other folder reaches their headers through it.
function(bm_folder_library folder)
  cmake_parse_arguments(F "" "" "LIBS;PRIVATE_LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  if(sources)
    add_library(bm_${folder} STATIC ${sources})
    target_include_directories(bm_${folder} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(bm_${folder} PUBLIC ${F_LIBS} PRIVATE ${F_PRIVATE_LIBS})
  else()
    add_library(bm_${folder} INTERFACE)
    target_include_directories(bm_${folder} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(bm_${folder} INTERFACE ${F_LIBS} ${F_PRIVATE_LIBS})
  endif()
endfunction()

# bm_folder_tests(<folder> LIBS <libraries>... PROPERTIES <ctest properties>...):
# one test program <folder>_tests from every *_test.cpp in the current test folder,
# its tests labelled <folder>.
function(bm_folder_tests folder)
  cmake_parse_arguments(F "" "" "LIBS;PROPERTIES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(sources)
    bm_add_test(${folder}_tests SOURCES ${sources} LIBS bm_${folder} ${F_LIBS} PROPERTIES LABELS ${folder} ${F_PROPERTIES})
  endif()
endfunction()
