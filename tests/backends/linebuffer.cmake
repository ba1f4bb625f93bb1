zel_add_test(tst_linebuffer SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_linebuffer.cpp LABELS unit)
