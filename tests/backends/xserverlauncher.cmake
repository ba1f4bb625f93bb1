zel_add_test(tst_xserverlauncher SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_xserverlauncher.cpp
    ${CMAKE_CURRENT_LIST_DIR}/backendfixture.h LABELS integration TIMEOUT 600)
