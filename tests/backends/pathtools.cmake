zel_add_test(tst_pathtools SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_pathtools.cpp LABELS unit)
