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

# qv_add_qtest(NAME SOURCE FUNCTIONS...): a QtTest program under the offscreen platform; each
# test function is a CTest test of its own.
find_package(Qt6 REQUIRED COMPONENTS Test)
function(qv_add_window_qtest name source)
  add_executable(${name} ${source})
  set_target_properties(${name} PROPERTIES AUTOMOC ON
                        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/bin)
  target_link_libraries(${name} PRIVATE qv_shell_window Qt6::Test qv_fixturegen qv_testsupport)
  add_dependencies(${name} quorvia)
  foreach(fn ${ARGN})
    add_test(NAME ${name}.${fn} COMMAND ${name} ${fn}
             WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    set_tests_properties(${name}.${fn} PROPERTIES LABELS window
      ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QV_APP_DIR=${QV_APP_DIR};SDL_AUDIODRIVER=dummy;LC_ALL=C.UTF-8")
  endforeach()
endfunction()

qv_add_window_qtest(WindowTest ${CMAKE_CURRENT_LIST_DIR}/window_test.cpp
  outputFolderListAtStartUp lastProfileSelection groupNodeMovesToItsFirstProfile
  profileTreeDropDown optionPanelValues everyShippedProfileFillsThePanel applyOptionsToSelectedTask
  streamChoiceRebuildsTheTask tracksTabMarksAndFits
  outputFolderChangeBrowseAndOpen taskPageResizeRule errorHandlerDotRule createHandlerFailures
  textsFollowTheProfileLanguage listStatesAndDayLog laterCopyRestoresTheWindow typingInTheCombos
  resumeShowsTheAdsPageOnlyWithAnAdvertisement dayLogWriteFailuresOneBoxAtATime
  fileNamesHandedOverKeepEveryByte listStateAfterAddingAndProperties toolkitTextsInChinese
  textsFitTheWindow removeTakesTheSelectedRowsOnly noRebuildQuestionWhileABatchRuns
  listSurvivesARestart longListRestoresInSlicesAndLosesNoRow listMenuAndBatchProgress
  sortFilterAndPalette)

# The program under Xvfb: title and size, a second copy, SIGTERM; a name with a line break handed
# to the running copy, a dialog's caption, both languages; leaves screenshots in
# <build>/tests/artifacts/window*.png.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME WindowEndToEnd
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/window_e2e.py ${QV_APP_DIR}
                 ${CMAKE_BINARY_DIR}/tests/artifacts $<TARGET_FILE:qv-fixture>)
set_tests_properties(WindowEndToEnd PROPERTIES LABELS "window;e2e" TIMEOUT 240 RUN_SERIAL TRUE)
