zel_add_test(tst_headlesscommands SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_headlesscommands.cpp
    ${CMAKE_CURRENT_LIST_DIR}/headlesscapture.h LIBS zelclientapp)
zel_add_test(tst_certificatestore SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_certificatestore.cpp LIBS zelclientapp)
zel_add_test(tst_headlessprogram SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_headlessprogram.cpp LABELS integration
    LIBS zelclientapp TIMEOUT 600)
