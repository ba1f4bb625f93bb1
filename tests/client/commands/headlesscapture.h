#pragma once

// Runs a function with the process's standard output and error going to files, and hands back
// what it wrote. Log messages are dropped meanwhile so the test log does not mix into them.

#include "testoutput.h"

#include <QByteArray>
#include <QFile>
#include <QTemporaryFile>
#include <QtGlobal>

#include <cstdio>
#include <functional>
#include <unistd.h>

struct CapturedRun
{
    int status = -1;
    QByteArray out;
    QByteArray err;
};

inline void dropMessages(QtMsgType, const QMessageLogContext &, const QString &) { }

inline CapturedRun captureRun(const std::function<int()> &run)
{
    CapturedRun result;
    QTemporaryFile outFile;
    QTemporaryFile errFile;
    if (!outFile.open() || !errFile.open())
        return result;
    std::fflush(stdout);
    std::fflush(stderr);
    const int savedOut = dup(STDOUT_FILENO);
    const int savedErr = dup(STDERR_FILENO);
    dup2(outFile.handle(), STDOUT_FILENO);
    dup2(errFile.handle(), STDERR_FILENO);
    const QtMessageHandler previous = qInstallMessageHandler(dropMessages);
    result.status = run();
    qInstallMessageHandler(previous);
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(savedOut, STDOUT_FILENO);
    dup2(savedErr, STDERR_FILENO);
    close(savedOut);
    close(savedErr);
    QFile out(outFile.fileName());
    QFile err(errFile.fileName());
    if (out.open(QIODevice::ReadOnly))
        result.out = out.readAll();
    if (err.open(QIODevice::ReadOnly))
        result.err = err.readAll();
    TestOutput::keepCapture(result.out, result.err);
    return result;
}
