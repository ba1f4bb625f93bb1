# Runs the built program's --help and turns its text into the manual page and the bash completion.
#   cmake -DPROGRAM=... -DSOURCE_DIR=... -DWORK_DIR=... -DVERSION=... -DTRANSLATIONS=...
#         -DMANPAGE=... -DCOMPLETION=... -P GenerateHelpDocs.cmake
# The program runs with a home of its own (its log goes there, and the paths it prints are written
# with "~" in the page), without a display and untranslated.
file(REMOVE_RECURSE "${WORK_DIR}/home")
file(MAKE_DIRECTORY "${WORK_DIR}/home")
execute_process(
    COMMAND ${CMAKE_COMMAND} -E env
        --unset=DISPLAY --unset=WAYLAND_DISPLAY --unset=XDG_CONFIG_HOME --unset=XDG_DATA_HOME
        --unset=LANGUAGE --unset=LC_ALL --unset=LC_MESSAGES
        "HOME=${WORK_DIR}/home" LANG=C.UTF-8 QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=0
        "${PROGRAM}" --help
    OUTPUT_FILE "${WORK_DIR}/help.txt"
    RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} --help failed: ${status}")
endif()

find_program(PERL perl REQUIRED)
find_program(GZIP gzip REQUIRED)
execute_process(
    COMMAND "${PERL}" "${SOURCE_DIR}/helptoman.pl" "${VERSION}" "${WORK_DIR}/home" "${TRANSLATIONS}"
    INPUT_FILE "${WORK_DIR}/help.txt" OUTPUT_FILE "${WORK_DIR}/page.1" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "manual page generation failed: ${status}")
endif()
# Debian installs manual pages compressed, without a time stamp in the archive.
execute_process(COMMAND "${GZIP}" -9nc "${WORK_DIR}/page.1" OUTPUT_FILE "${MANPAGE}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip failed: ${status}")
endif()
execute_process(
    COMMAND "${PERL}" "${SOURCE_DIR}/helptocompletion.pl"
    INPUT_FILE "${WORK_DIR}/help.txt" OUTPUT_FILE "${COMPLETION}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "bash completion generation failed: ${status}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}/home")
