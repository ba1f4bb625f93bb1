// Fuzz entry for the zelclient:// link parser. A link comes from a web page: whatever it holds,
// parsing it, checking its address items and restricting it to the user's choices must never
// crash, and a password or token that the parser reads from it must never reach the log in the
// clear, neither through its own warnings, the masked command line, the masked form of an
// unreadable link nor the parameter set's debug print.
#include "programlog.h"
#include "zelclienturiparser.h"

#include "parameters/zelconnectionparameters.h"

#include <QCoreApplication>
#include <QDebug>
#include <QString>
#include <QUrl>
#include <QVariantMap>

#include <cstdint>
#include <cstdlib>

namespace {

// A secret no input can spell by chance: it holds no byte the fuzzer's input may hold (the
// input is read as Latin-1 text, so it cannot hold this character).
const QString kSecret = QStringLiteral("Sx\u263A7pw");

QString g_messages;

void collect(QtMsgType, const QMessageLogContext &, const QString &message)
{
    g_messages += message;
    g_messages += QLatin1Char('\n');
}

bool leaks(const QString &text)
{
    return text.contains(kSecret) || text.contains(QString::fromLatin1(QUrl::toPercentEncoding(kSecret)));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int argc = 1;
    static char name[] = "fuzzzelclienturi";
    static char *argv[] = {name, nullptr};
    static QCoreApplication *application = [] {
        qInstallMessageHandler(collect);
        return new QCoreApplication(argc, argv);
    }();
    Q_UNUSED(application)
    if (size < 1)
        return 0;

    // The first byte chooses where the secret goes and the letter case of the scheme.
    const int flags = data[0];
    const QString input = QString::fromLatin1(reinterpret_cast<const char *>(data + 1), int(size - 1));
    const QString encodedSecret = QString::fromLatin1(QUrl::toPercentEncoding(kSecret));
    QString link = (flags & 0x01) ? QStringLiteral("ZelClient://") : QStringLiteral("zelclient://");
    switch ((flags >> 1) & 0x03) {
    case 0: // user:secret@ in front of the rest
        link += QStringLiteral("user:") + encodedSecret + QLatin1Char('@') + input;
        break;
    case 1: // the rest, then the secret as a password item
        link += input + QStringLiteral("&password=") + encodedSecret;
        break;
    case 2: // the rest, then the secret as a token item of the query or, with 0x08, of the path
        link += input + ((flags & 0x08) ? QStringLiteral("&token=") : QStringLiteral("?token=")) + encodedSecret;
        break;
    default: // the secret, raw and unencoded, as the password
        link += QStringLiteral("u:") + kSecret + QLatin1Char('@') + input;
        break;
    }

    g_messages.clear();
    ZELConnectionParameters parameters;
    ZelClientUriParser::parse(link, &parameters);
    QVariantMap linkValues = parameters.toVariantMap();
    QString addressError;
    if (!ZelClientUriParser::settleAddress(&linkValues, &addressError))
        g_messages += addressError; // written to standard error and the log
    ZELConnectionParameters user;
    QStringList warnings;
    ZelClientUriParser::restrictToUserChoices(linkValues, user, {QStringLiteral("LANG")}, &warnings);
    g_messages += warnings.join(QLatin1Char('\n'));
    QString printed;
    QDebug(&printed) << parameters;
    const QString masked = ProgramLog::maskCommandLine({QStringLiteral("ZEL_Client"), link}).join(QLatin1Char(' '));
    const QString unreadable = ProgramLog::maskUnreadableLink(link);

    // Only where the link parser reads the secret as a credential is it one; elsewhere in a link
    // (a fragment, another item's value) it is text like any other.
    bool credential = false;
    const QVariantMap values = parameters.toVariantMap();
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        const QString key = it.key().toLower();
        if (key == QLatin1String("password") || key == QLatin1String("token") || key == QLatin1String("second_factor"))
            credential = credential || it.value().toStringList().join(QString()).contains(kSecret)
                || it.value().toString().contains(kSecret);
    }
    if (credential && (leaks(g_messages) || leaks(printed) || leaks(masked) || leaks(unreadable)))
        abort();
    return 0;
}
