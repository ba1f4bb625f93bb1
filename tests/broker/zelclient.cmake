zel_add_test(tst_zelclient SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_zelclient.cpp ${CMAKE_CURRENT_LIST_DIR}/brokerfixture.h
    LABELS unit)
zel_add_test(tst_zelclientvm SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_zelclientvm.cpp
    ${CMAKE_CURRENT_LIST_DIR}/brokerfixture.h LABELS unit)
