#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

/*
 * What a test run leaves behind for inspection, in the build tree under "test-output/" (or the
 * folder named by ZEL_TEST_OUTPUT_DIR): one folder per test program with the files its programs
 * wrote (TempHome keeps its home there when it ends, fixtures keep their logs and captured
 * output), and "secrets.list", the passwords, tokens, second factors and slave keys that the
 * suite's fixtures handed out or received. The run's last test scans every kept file for every
 * listed secret (tests/secrets): a secret in a log or output file is a leak.
 */
class TestOutput
{
public:
    static QString rootDirectory();
    // rootDirectory()/<name of the test program>
    static QString directory();
    static QString secretsFile();

    // Copies the regular files under `path` (small enough to be logs or output; no sockets) into
    // directory()/<name>, keeping their relative paths. Paths relative to `path` listed in
    // `skip` (a file or a folder) are not copied: stores that hold secrets by design.
    static void keepTree(const QString &path, const QString &name, const QStringList &skip = {});
    // Writes `bytes` as directory()/<name> (folders created as needed).
    static void keep(const QString &name, const QByteArray &bytes);
    // What a program run by the test wrote on its standard output and error, as
    // directory()/captured/<n>.stdout and .stderr, numbered in order.
    static void keepCapture(const QByteArray &out, const QByteArray &err);

    // Adds a secret of the given kind ("password", "token", "second factor", "slave key", ...)
    // to the list. Values shorter than minimumSecretLength are skipped: words such as "secret" or
    // a six-digit code turn up in test names and data by chance.
    static void registerSecret(const QString &kind, const QByteArray &value);
    static constexpr int minimumSecretLength = 8;
};
