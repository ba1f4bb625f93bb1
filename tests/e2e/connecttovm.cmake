zel_add_test(tst_connecttovm
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_connecttovm.cpp ${CMAKE_CURRENT_LIST_DIR}/demobrokerprocess.cpp
            ${CMAKE_CURRENT_LIST_DIR}/privatedisplay.cpp
    LABELS e2e LIBS Qt5::Gui TIMEOUT 1200)
