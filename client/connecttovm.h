#pragma once

class ZELConnectionParameters;

/*
 * The headless desktop connection (--connect-to-vm) and the URI launch: a lone zelclient:// argument
 * describes a connection that runs without a window until the display program ends.
 */
int runConnectToVM(ZELConnectionParameters *parameters);

// Returns -1 unless the only argument is a zelclient:// URI; otherwise runs it and returns the exit status.
int handleZelClientUriIfPresent(int argc, char *argv[], ZELConnectionParameters *parameters);
