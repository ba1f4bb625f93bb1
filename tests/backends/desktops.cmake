zel_add_test(tst_nxdesktop SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_nxdesktop.cpp
    ${CMAKE_CURRENT_LIST_DIR}/backendfixture.h LABELS integration TIMEOUT 900)
zel_add_test(tst_rdpdesktop SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_rdpdesktop.cpp
    ${CMAKE_CURRENT_LIST_DIR}/backendfixture.h LABELS integration TIMEOUT 900)
