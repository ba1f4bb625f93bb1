zel_add_test(tst_headlesscommands SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_headlesscommands.cpp
    ${CMAKE_CURRENT_LIST_DIR}/headlesscapture.h LIBS zelclientapp)
