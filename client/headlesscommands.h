#pragma once

class ZELConnectionParameters;

/*
 * The headless commands: each drives one broker request without a window, prints its result on
 * standard output (or its error on standard error) and returns the process exit status.
 */
int runListVMs(ZELConnectionParameters *parameters);
int runPing(ZELConnectionParameters *parameters);
int runStopVm(ZELConnectionParameters *parameters);
int runAuthenticateUser(ZELConnectionParameters *parameters);
int runListApplications(ZELConnectionParameters *parameters);
int runCreateAuthToken(ZELConnectionParameters *parameters);
