#pragma once

class ZELConnectionParameters;

/*
 * Applies the ZEL_ environment variables (ZEL_ and the parameter key in upper case, e.g. ZEL_VM_ID)
 * to a parameter set, converting each value by the parameter's declared type (ParameterConverter).
 * Values that do not convert are dropped and leave what an earlier source stored; invalid USB device
 * specs and bus IDs are dropped with a warning in the log.
 */
class EnvLoader
{
public:
    static void loadEnv(ZELConnectionParameters *parameters);
};
