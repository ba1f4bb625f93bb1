# cmake -DDIR=<folder> -P resettestoutput.cmake: empties the test output folder at the start of a run.
file(REMOVE_RECURSE "${DIR}")
file(MAKE_DIRECTORY "${DIR}")
