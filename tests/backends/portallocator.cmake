zel_add_test(tst_portallocator SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_portallocator.cpp LABELS unit)
