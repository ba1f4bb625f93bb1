zel_add_test(tst_socketforwarder SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_socketforwarder.cpp
    ${CMAKE_CURRENT_LIST_DIR}/socketpair.h LABELS unit TIMEOUT 600)
