zel_add_test(tst_nxerrorcommanddata SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_nxerrorcommanddata.cpp LABELS unit)
