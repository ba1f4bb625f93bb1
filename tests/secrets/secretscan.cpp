// Looks for the test suite's secrets in what its run left behind.
//   zel-secretscan SECRETS-LIST PATH...
// SECRETS-LIST has one secret a line: its kind, a tab, the program that registered it, a tab, the
// secret in Base64 (TestOutput::registerSecret, the demo broker's --secret-log). Every regular
// file under each PATH (the list itself excepted) is searched for every secret, as it is and
// percent-encoded. Each find is reported as "LEAK: <file>:<line>: <kind> from <program>" with the
// secret itself masked, so that the report leaks nothing either. Exit status: 0 when nothing was
// found, 1 when a secret was found, 2 when the list cannot be read.
#include <QByteArray>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QSet>
#include <QUrl>

#include <cstdio>

namespace {

struct Secret
{
    QByteArray kind;
    QByteArray owner;
    QList<QByteArray> forms; // the texts to look for
};

QByteArray masked(const QByteArray &value)
{
    return value.left(2) + QByteArray(value.size() - 2, '*');
}

int lineOf(const QByteArray &content, int offset)
{
    return content.left(offset).count('\n') + 1;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s SECRETS-LIST PATH...\n", argv[0]);
        return 2;
    }
    const QString listPath = QString::fromLocal8Bit(argv[1]);
    QList<Secret> secrets;
    QFile list(listPath);
    if (list.exists()) {
        if (!list.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "cannot read %s\n", argv[1]);
            return 2;
        }
        QSet<QByteArray> seen;
        for (const QByteArray &line : list.readAll().split('\n')) {
            const QList<QByteArray> fields = line.split('\t');
            if (fields.size() != 3)
                continue;
            const QByteArray value = QByteArray::fromBase64(fields.at(2).trimmed());
            if (value.isEmpty() || seen.contains(value))
                continue;
            seen.insert(value);
            Secret secret{fields.at(0), fields.at(1), {value}};
            const QByteArray encoded = QUrl::toPercentEncoding(QString::fromUtf8(value));
            if (encoded != value)
                secret.forms << encoded;
            secrets << secret;
        }
    }
    const QString listFile = QFileInfo(listPath).absoluteFilePath();

    int files = 0;
    int leaks = 0;
    for (int i = 2; i < argc; ++i) {
        const QString root = QString::fromLocal8Bit(argv[i]);
        QStringList paths;
        if (QFileInfo(root).isFile()) {
            paths << root;
        } else {
            QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks,
                            QDirIterator::Subdirectories);
            while (it.hasNext())
                paths << it.next();
        }
        for (const QString &path : qAsConst(paths)) {
            if (QFileInfo(path).absoluteFilePath() == listFile)
                continue;
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly))
                continue;
            const QByteArray content = file.readAll();
            ++files;
            for (const Secret &secret : qAsConst(secrets)) {
                for (const QByteArray &form : secret.forms) {
                    const int at = content.indexOf(form);
                    if (at < 0)
                        continue;
                    ++leaks;
                    std::printf("LEAK: %s:%d: %s from %s (%s)\n", qPrintable(path), lineOf(content, at),
                                secret.kind.constData(), secret.owner.constData(), masked(form).constData());
                    break;
                }
            }
        }
    }
    std::printf("%d secrets looked for in %d files: %d found\n", int(secrets.size()), files, leaks);
    return leaks ? 1 : 0;
}
