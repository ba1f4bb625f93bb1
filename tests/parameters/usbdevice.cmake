zel_add_test(tst_usbdevice SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_usbdevice.cpp LABELS unit)
