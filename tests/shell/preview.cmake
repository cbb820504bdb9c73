# Tests of the preview player panel (QtTest under the offscreen platform, real player on generated
# media with SDL's dummy audio driver). Each test function is a CTest test of its own.
find_package(Qt6 REQUIRED COMPONENTS Test)
add_executable(PreviewPanelTest ${CMAKE_CURRENT_LIST_DIR}/preview_test.cpp)
set_target_properties(PreviewPanelTest PROPERTIES AUTOMOC ON
                      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/bin)
target_link_libraries(PreviewPanelTest PRIVATE qv_shell_preview qv_shell_window Qt6::Test
                      qv_fixturegen qv_testsupport)
add_dependencies(PreviewPanelTest qv_app_data)
foreach(fn controlsAtRestAndWithoutTasks playPauseResumeStop playOutputAndOpenFailures
           ninetyMinutesOnATwoHundredPixelBar endOfFileResetsTheControls volumeAndMute
           keyboardSeeksAtOnce clickSeeksToThePlaceClicked
           trackMenuFollowsTheTaskAndSwitchesWhilePlaying)
  add_test(NAME PreviewPanelTest.${fn} COMMAND PreviewPanelTest ${fn}
           WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  set_tests_properties(PreviewPanelTest.${fn} PROPERTIES LABELS preview TIMEOUT 60
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QV_APP_DIR=${QV_APP_DIR};SDL_AUDIODRIVER=dummy;LC_ALL=C.UTF-8")
endforeach()
