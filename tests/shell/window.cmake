# Tests of the main window area: the settings file and documents folder (GoogleTest), the window
# under the offscreen platform (QtTest), and the program under Xvfb.
qv_add_gtest(qv_window_platform_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ini_mydocs_test.cpp
  LIBS qv_platform qv_testsupport
  LABELS window)

if(QV_FUZZ)
  qv_add_fuzz_target(fuzz_ini ${CMAKE_CURRENT_LIST_DIR}/fuzz_ini.cpp
    ${CMAKE_SOURCE_DIR}/src/platform/inifile.cpp)
endif()
