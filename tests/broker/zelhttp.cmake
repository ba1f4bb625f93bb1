zel_add_test(tst_zelhttp SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_zelhttp.cpp LABELS unit)
