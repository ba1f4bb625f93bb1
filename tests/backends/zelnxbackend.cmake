zel_add_test(tst_zelnxbackend SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_zelnxbackend.cpp
    ${CMAKE_CURRENT_LIST_DIR}/backendfixture.h ${CMAKE_CURRENT_LIST_DIR}/socketpair.h LABELS unit TIMEOUT 600)
