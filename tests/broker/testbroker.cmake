zel_add_test(tst_testbroker SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_testbroker.cpp LABELS unit)
