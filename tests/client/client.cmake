zel_add_test(tst_commandlineparser SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_commandlineparser.cpp
    LABELS unit LIBS zelclientapp)
zel_add_test(tst_parametersources SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_parametersources.cpp
    LABELS unit LIBS zelclientapp)
zel_add_test(tst_clientprogram SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_clientprogram.cpp
    LABELS integration)
zel_add_test(tst_startup SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_startup.cpp LABELS unit LIBS zelclientapp)
