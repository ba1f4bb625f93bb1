#pragma once

class ZELConnectionParameters;

/*
 * The headless commands: each connects to the broker of the given parameter set (borrowed),
 * sends one request from a private event loop, prints its result on standard output (text or
 * one line of compact JSON with sorted keys) or its error on standard error, and returns the
 * process exit status: 0 done, 1 broker error or failed check, 2 socket error, 3 certificate
 * refused.
 */
int runListVMs(ZELConnectionParameters *parameters);
int runPing(ZELConnectionParameters *parameters);
int runStopVm(ZELConnectionParameters *parameters);
int runAuthenticateUser(ZELConnectionParameters *parameters);
int runListApplications(ZELConnectionParameters *parameters);
int runCreateAuthToken(ZELConnectionParameters *parameters);

// How long a command waits for the broker to say anything before it gives up with status 2
// (milliseconds; tests shorten it).
extern int headlessIdleTimeoutMs;
