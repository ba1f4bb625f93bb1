zel_add_test(tst_tlstunnelforwarding SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_tlstunnelforwarding.cpp
    ${CMAKE_CURRENT_LIST_DIR}/socketpair.h LABELS unit TIMEOUT 600)
