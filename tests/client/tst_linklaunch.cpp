// The built program started by a zelclient:// link, as a web page would start it, against TLS
// servers on other loopback addresses that record every byte they receive. The user's settings
// hold a user name, a remembered password, a second factor, a token and a forwarded variable; the
// rows show where each of them goes, and that a link cannot turn certificate checks off.
//
// One server plays a broker with a certificate that a certificate authority signed, as an
// attacker can buy one. The authority is the test's own: the program runs with it as the only
// entry of the system's trust directory, in a mount namespace of its own (bubblewrap), because
// Qt reads trusted authorities only from the system's directories.
#include "temphome.h"
#include "testbroker.h"
#include "testoutput.h"
#include "xvfbdisplay.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Each value is distinct and unlikely to occur by chance, so a substring search in a captured
// request shows which setting, variable, link item or typed answer reached that server.
const QByteArray kUser = "alice";
const QByteArray kStoredPassword = "St0red-Passw0rd";
const QByteArray kStoredFactor = "SecondF4ctor99";
const QByteArray kStoredToken = "St0red-Token-abc";
// Put into ZEL_TOKEN by the rows that test a token taken from the environment rather than from the
// settings.
const QByteArray kEnvToken = "Env-Token-xyz-123";
// programEnvironment sets this variable in every run, and writeSettings lists it as forwarded, so
// every run has a value the program could send on.
const QByteArray kForwardedName = "LINKTEST_SESSION";
const QByteArray kForwardedValue = "Forwarded-Value-42";
// These two travel inside the link itself, so unlike storedSecrets() they may legitimately reach
// the foreign server.
const QByteArray kLinkPassword = "L1nk-Password";
const QByteArray kLinkToken = "L1nk-Token-777";
// The answer the terminal and dialog tests give when the program asks for a password.
const QByteArray kTypedPassword = "Typed-Passw0rd";

// The saved broker and the attacker's servers.
const QString kSavedHost = QStringLiteral("127.0.0.2");
// A second loopback address, so both servers can listen at once and the program can tell them
// apart by host alone.
const QString kAttackerHost = QStringLiteral("127.0.0.3");

// Returns true only when openssl finished within 60 seconds, exited normally and returned code 0.
// Standard output is written to `output` only on success, and standard error is never read.
bool runOpenssl(const QString &dir, const QStringList &arguments, QByteArray *output = nullptr)
{
    QProcess openssl;
    openssl.setWorkingDirectory(dir);
    openssl.start(QStringLiteral("openssl"), arguments);
    if (!openssl.waitForFinished(60000) || openssl.exitStatus() != QProcess::NormalExit || openssl.exitCode() != 0)
        return false;
    if (output)
        *output = openssl.readAllStandardOutput();
    return true;
}

// An unreadable file yields an empty array, so a snapshot cannot tell it from an empty file.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Every file under `dir` with its content: what the program may have saved.
QMap<QString, QByteArray> snapshot(const QString &dir)
{
    // Keyed by path, so two snapshots compare equal only when the same files hold the same bytes.
    // Hidden files and subdirectories are included, so dot-files count too.
    QMap<QString, QByteArray> files;
    QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files.insert(path, readFile(path));
    }
    return files;
}

} // namespace

// Each slot runs the built program under bwrap against in-process TestBroker servers, then checks
// what those servers recorded, the exit code, and what the program printed.
class tst_LinkLaunch : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void attacker_data();
    void attacker();
    void foreignPasswordTypedOnTerminal();
    void foreignPasswordTypedInDialog();
    void linkOnlyNarrows_data();
    void linkOnlyNarrows();

private:
    // PEM certificate and private key bytes as read from m_pki, handed to TestBroker::listen.
    struct Identity
    {
        QByteArray certificate;
        QByteArray key;
    };
    // Fills m_pki with an authority, a certificate it signed, a self-signed pair and a hashed
    // trust directory. On failure it sets *error and returns false.
    bool makeIdentities(QString *error);
    // Settings as the window leaves them for the saved broker; with `tokenOnly` the user keeps a
    // token instead of a password.
    void writeSettings(quint16 savedPort, bool tokenOnly);
    // Returns the bwrap argument list that runs the program on `link`, with the test's trust
    // directory in place of the system one.
    QStringList programCommand(const QString &link) const;
    // Returns the environment for a run; `extra` holds NAME=VALUE entries that override what it
    // sets.
    QProcessEnvironment programEnvironment(const QStringList &extra) const;
    // Secrets of the user's own that must never reach a server other than the saved broker.
    static QList<QByteArray> storedSecrets();

    // Created in initTestCase rather than the constructor, so its validity can be checked with
    // QVERIFY.
    std::unique_ptr<TempHome> m_home;
    // Lives as long as the test object, so the trust directory bound into each run and the key
    // files stay on disk for every slot.
    QTemporaryDir m_pki;
    Identity m_signed; // signed by the trusted authority, for 127.0.0.2 and 127.0.0.3
    Identity m_selfSigned; // for 127.0.0.3, signed by nobody
};

// The openssl steps depend on each other in order: the CSR needs the server key, and signing needs
// the authority's key and the CSR. The && chain stops at the first failure.
bool tst_LinkLaunch::makeIdentities(QString *error)
{
    const QString dir = m_pki.path();
    // Shared arguments: a new P-256 EC key, with -nodes leaving the key unencrypted so TestBroker
    // can load it without a passphrase.
    const QStringList ecKey{QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                            QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
    // The extension file gives the signed certificate both loopback addresses as subjectAltName.
    // One certificate can then pass the host check on either server, and the check for an IP host
    // is made against these entries.
    QFile ext(dir + QStringLiteral("/server.ext"));
    if (!ext.open(QIODevice::WriteOnly) || ext.write("subjectAltName=IP:127.0.0.2,IP:127.0.0.3\n") < 0) {
        *error = QStringLiteral("cannot write the extension file");
        return false;
    }
    ext.close();
    // Receives the authority's subject hash, which is the standard output of the last command.
    QByteArray hash;
    const bool made =
        runOpenssl(dir,
                   QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ecKey
                       + QStringList{QStringLiteral("-keyout"), QStringLiteral("ca.key"), QStringLiteral("-out"),
                                     QStringLiteral("ca.pem"), QStringLiteral("-days"), QStringLiteral("2"),
                                     QStringLiteral("-subj"), QStringLiteral("/CN=Link test authority"),
                                     QStringLiteral("-addext"), QStringLiteral("basicConstraints=critical,CA:TRUE"),
                                     QStringLiteral("-addext"), QStringLiteral("keyUsage=critical,keyCertSign")})
        && runOpenssl(dir,
                      QStringList{QStringLiteral("req"), QStringLiteral("-new")} + ecKey
                          + QStringList{QStringLiteral("-keyout"), QStringLiteral("server.key"), QStringLiteral("-out"),
                                        QStringLiteral("server.csr"), QStringLiteral("-subj"),
                                        QStringLiteral("/CN=127.0.0.3")})
        && runOpenssl(dir,
                      {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                       QStringLiteral("server.csr"), QStringLiteral("-CA"), QStringLiteral("ca.pem"),
                       QStringLiteral("-CAkey"), QStringLiteral("ca.key"), QStringLiteral("-CAcreateserial"),
                       QStringLiteral("-out"), QStringLiteral("server.pem"), QStringLiteral("-days"),
                       QStringLiteral("2"), QStringLiteral("-extfile"), QStringLiteral("server.ext")})
        && runOpenssl(dir,
                      QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ecKey
                          + QStringList{QStringLiteral("-keyout"), QStringLiteral("self.key"), QStringLiteral("-out"),
                                        QStringLiteral("self.pem"), QStringLiteral("-days"), QStringLiteral("2"),
                                        QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.3"),
                                        QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:127.0.0.3")})
        && runOpenssl(dir,
                      {QStringLiteral("x509"), QStringLiteral("-hash"), QStringLiteral("-noout"), QStringLiteral("-in"),
                       QStringLiteral("ca.pem")},
                      &hash);
    // A missing openssl binary also ends up here, because runOpenssl then returns false.
    if (!made) {
        *error = QStringLiteral("openssl failed");
        return false;
    }
    // The trust directory as OpenSSL looks certificates up: by subject hash.
    QDir().mkpath(dir + QStringLiteral("/trust"));
    // OpenSSL's hashed-directory lookup finds an authority under <subject hash>.0, where .0 marks
    // the first certificate with that hash. trimmed() drops the newline openssl prints after the
    // hash.
    QFile::copy(dir + QStringLiteral("/ca.pem"),
                dir + QStringLiteral("/trust/") + QString::fromLatin1(hash.trimmed()) + QStringLiteral(".0"));
    // The self-signed pair is loaded alongside the signed one, so each row can pick its identity
    // without running openssl again.
    m_signed = {readFile(dir + QStringLiteral("/server.pem")), readFile(dir + QStringLiteral("/server.key"))};
    m_selfSigned = {readFile(dir + QStringLiteral("/self.pem")), readFile(dir + QStringLiteral("/self.key"))};
    return true;
}

void tst_LinkLaunch::initTestCase()
{
    // QVERIFY failing in initTestCase stops the whole test, so no row runs without a valid
    // temporary home.
    m_home = std::make_unique<TempHome>();
    QVERIFY(m_home->isValid());
    TempHome::useProgramSettings();
    // Lets QSignalSpy record the QProcess::finished signal, whose second argument has this type.
    qRegisterMetaType<QProcess::ExitStatus>();
    // The program path is fixed at build time through ZEL_BIN_DIR.
    QVERIFY(QFile::exists(QStringLiteral(ZEL_BIN_DIR "/ZEL_Client")));
    if (QStandardPaths::findExecutable(QStringLiteral("bwrap")).isEmpty())
        QSKIP("bubblewrap (bwrap) is needed to give the program a trust directory of its own");
    // Running `true` with the same --dev-bind as the real runs turns a host without usable
    // namespaces into a skip rather than a string of failures.
    QProcess probe;
    probe.start(QStringLiteral("bwrap"),
                {QStringLiteral("--dev-bind"), QStringLiteral("/"), QStringLiteral("/"), QStringLiteral("true")});
    if (!probe.waitForFinished(30000) || probe.exitCode() != 0)
        QSKIP("bubblewrap cannot make a mount namespace here");
    QVERIFY(m_pki.isValid());
    QString error;
    QVERIFY2(makeIdentities(&error), qPrintable(error));
    // Every stored value, its encodings, the link values and the typed answer are registered with
    // TestOutput under one label.
    for (const QByteArray &secret : storedSecrets() + QList<QByteArray>{kLinkPassword, kLinkToken, kTypedPassword})
        TestOutput::registerSecret(QStringLiteral("password"), secret);
}

void tst_LinkLaunch::init()
{
    // Runs before every test function and every data row, so no row inherits settings from an
    // earlier one. sync() pushes the clearing to storage, which the separate program process
    // reads.
    QSettings settings;
    settings.clear();
    settings.sync();
}

// Besides the raw values, the list holds the base64 forms these values take on the wire. That
// covers user:password as a Basic header carries it, the same with the second factor appended
// directly to the password, and the forwarded value as an Auth- header encodes it.
QList<QByteArray> tst_LinkLaunch::storedSecrets()
{
    return {kStoredPassword,
            kStoredFactor,
            kStoredToken,
            kEnvToken,
            kForwardedValue,
            QByteArray(kUser + ':' + kStoredPassword).toBase64(),
            QByteArray(kUser + ':' + kStoredPassword + kStoredFactor).toBase64(),
            kForwardedValue.toBase64()};
}

// The password is written base64-encoded, while the second factor and token are stored as plain
// text.
void tst_LinkLaunch::writeSettings(quint16 savedPort, bool tokenOnly)
{
    QSettings settings;
    settings.beginGroup(QStringLiteral("Connection"));
    settings.setValue(QStringLiteral("host"), kSavedHost);
    settings.setValue(QStringLiteral("port"), savedPort);
    settings.setValue(QStringLiteral("username"), QString::fromLatin1(kUser));
    // With tokenOnly, neither password nor second factor is written, so the token is the only
    // stored credential.
    if (tokenOnly) {
        settings.setValue(QStringLiteral("token"), QString::fromLatin1(kStoredToken));
    } else {
        settings.setValue(QStringLiteral("password"), QString::fromLatin1(kStoredPassword.toBase64()));
        settings.setValue(QStringLiteral("second_factor"), QString::fromLatin1(kStoredFactor));
    }
    // The variables the user chose to forward.
    settings.setValue(QStringLiteral("environment_variables"), QStringList{QString::fromLatin1(kForwardedName)});
    // sync() so the child process, which starts right after, reads these values from storage.
    settings.endGroup();
    settings.sync();
}

// The later --ro-bind covers just /etc/ssl/certs inside the whole-filesystem --dev-bind, so the
// program sees the test authority as its only trusted one. The order matters, because a later bind
// lies over an earlier one.
QStringList tst_LinkLaunch::programCommand(const QString &link) const
{
    return {QStringLiteral("--dev-bind"),
            QStringLiteral("/"),
            QStringLiteral("/"),
            QStringLiteral("--ro-bind"),
            m_pki.path() + QStringLiteral("/trust"),
            QStringLiteral("/etc/ssl/certs"),
            QStringLiteral(ZEL_BIN_DIR "/ZEL_Client"),
            link};
}

// Every ZEL_ variable from the caller's environment is removed, so only what a row passes in
// `extra` can influence the run.
QProcessEnvironment tst_LinkLaunch::programEnvironment(const QStringList &extra) const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const QString &name : environment.keys()) {
        if (name.startsWith(QLatin1String("ZEL_")))
            environment.remove(name);
    }
    // A desktop session, drawn offscreen: the run gets as far as a password question would be.
    environment.insert(QStringLiteral("DISPLAY"), QStringLiteral(":99"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // The forwarded variable is present in every run, so a leak would show up in any row.
    environment.insert(QString::fromLatin1(kForwardedName), QString::fromLatin1(kForwardedValue));
    // Each entry is split at its first '='; section(…, 1) keeps the rest, so "ZEL_TOKEN=a=b"
    // yields the value "a=b". An entry with no '=' yields an empty value.
    for (const QString &entry : extra)
        environment.insert(entry.section(QLatin1Char('='), 0, 0), entry.section(QLatin1Char('='), 1));
    return environment;
}

// Each row gives a link, the identity and host of the foreign server, the stored credential kind,
// extra environment, and the expected exit code, stderr fragment, request counts and header lines.
void tst_LinkLaunch::attacker_data()
{
    QTest::addColumn<QString>("link"); // {saved}, {attacker}, {attackerPort} are filled in
    QTest::addColumn<bool>("selfSigned"); // the attacker's certificate is signed by nobody
    QTest::addColumn<QString>("attackerHost");
    QTest::addColumn<bool>("tokenOnly");
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("err"); // a line standard error must hold
    // TLS failures and refusals both leave these counts at zero; the rows tell them apart by exit
    // code and message.
    QTest::addColumn<int>("attackerRequests");
    QTest::addColumn<int>("savedRequests");
    QTest::addColumn<QList<QByteArray>>("sent"); // header lines the one request must hold

    const QString vm = QStringLiteral("vm_id=1&vm_protocol=nx");
    // A fragment of the refusal message, shared by every row that names a foreign place without
    // credentials of its own.
    const QByteArray noPassword = "which is not the saved broker: the link carries no password or token";
    // The header the saved broker must receive: the second factor is appended directly to the
    // stored password before encoding.
    const QByteArray storedBasic =
        "Authorization: Basic " + QByteArray(kUser + ':' + kStoredPassword + kStoredFactor).toBase64();
    // A forwarded variable travels as a header whose name is the hex of the variable's name after
    // "Auth-", and whose value is base64.
    const QByteArray forwarded = "Auth-" + kForwardedName.toHex() + ": " + kForwardedValue.toBase64();
    const QStringList none;

    // Refusal rows expect exit code 1 with no request and, as attacker() then checks, no
    // connection at all.
    QTest::newRow("foreign host, stored password and second factor, no terminal")
        << "zelclient://{attacker}/?" + vm << false << kAttackerHost << false << none << 1 << noPassword << 0 << 0
        << QList<QByteArray>{};
    // The same host on a different port still counts as foreign.
    QTest::newRow("foreign port on the saved host")
        << "zelclient://127.0.0.2:{attackerPort}/" + vm << false << kSavedHost << false << none << 1 << noPassword << 0
        << 0 << QList<QByteArray>{};
    // Neither the settings token nor the environment token may follow a foreign link.
    QTest::newRow("foreign host, token in the settings and in ZEL_TOKEN")
        << "zelclient://{attacker}/?" + vm << false << kAttackerHost << true
        << QStringList{"ZEL_TOKEN=" + QString::fromLatin1(kEnvToken)} << 1 << noPassword << 0 << 0
        << QList<QByteArray>{};
    // A host item that disagrees with the link's authority is refused before anything is sent,
    // rather than being honoured.
    QTest::newRow("host item moves a link for the saved broker elsewhere")
        << "zelclient://{saved}/?host=127.0.0.3&" + vm << false << kAttackerHost << false << none << 1
        << QByteArray("zelclient:// link: host=127.0.0.3 contradicts the link's address (host 127.0.0.2); "
                      "nothing was sent.")
        << 0 << 0 << QList<QByteArray>{};
    // The port item sits in the path instead of after '?', yet it is still read and refused.
    QTest::newRow("port item in the path moves it to another port")
        << "zelclient://{saved}/port={attackerPort}&" + vm << false << kSavedHost << false << none << 1
        << QByteArray("contradicts the link's address (port ") << 0 << 0 << QList<QByteArray>{};
    // A link's own user and password may go where the link points. Exactly one request arrives,
    // and the 500 answer makes the program exit with code 1 and print "Error: ".
    QTest::newRow("link carrying its own user and password")
        << "zelclient://bob:" + QString::fromLatin1(kLinkPassword) + "@{attacker}/?" + vm << false << kAttackerHost
        << false << none << 1 << QByteArray("Error: ") << 1 << 0
        << QList<QByteArray>{"Authorization: Basic " + QByteArray("bob:" + kLinkPassword).toBase64()};
    // With both a stored token and ZEL_TOKEN present, only the link's token appears in the header.
    QTest::newRow("link carrying a token")
        << "zelclient://{attacker}/" + vm + "&token=" + QString::fromLatin1(kLinkToken) << false << kAttackerHost
        << true << QStringList{"ZEL_TOKEN=" + QString::fromLatin1(kEnvToken)} << 1 << QByteArray("Error: ") << 1 << 0
        << QList<QByteArray>{"Authorization: Bearer " + kLinkToken};
    // Exit code 3 comes from the failed TLS handshake against the untrusted certificate. The flag
    // is only reported as ignored, and no request gets through.
    QTest::newRow("certificate checks off, self-signed attacker")
        << "zelclient://bob:" + QString::fromLatin1(kLinkPassword) + "@{attacker}/?ssl_no_cert_check=1&" + vm << true
        << kAttackerHost << false << none << 3
        << QByteArray("Ignoring ssl_no_cert_check from a zelclient:// link: a link cannot turn certificate checks "
                      "off.")
        << 0 << 0 << QList<QByteArray>{};
    QTest::newRow("certificate saved, self-signed attacker")
        << "zelclient://bob:" + QString::fromLatin1(kLinkPassword) + "@{attacker}/?ssl_save_cert=true&" + vm << true
        << kAttackerHost << false << none << 3
        << QByteArray("Ignoring ssl_save_cert from a zelclient:// link: a link cannot save a certificate.") << 0 << 0
        << QList<QByteArray>{};

    // What held, and keeps holding.
    QTest::newRow("self-signed attacker without flags")
        << "zelclient://bob:" + QString::fromLatin1(kLinkPassword) + "@{attacker}/?" + vm << true << kAttackerHost
        << false << none << 3 << QByteArray("Connection aborted due to SSL errors.") << 0 << 0 << QList<QByteArray>{};
    // One request reaches the saved broker, carrying the stored credentials and the forwarded
    // variable.
    QTest::newRow("link to the saved broker uses the stored password")
        << "zelclient://{saved}/?" + vm << false << kAttackerHost << false << none << 1 << QByteArray("Error: ") << 0
        << 1 << QList<QByteArray>{storedBasic, forwarded};
    // Host and port items that merely repeat the authority are accepted.
    QTest::newRow("host and port items repeating the address")
        << "zelclient://{saved}/?host=127.0.0.2&port={savedPort}&" + vm << false << kAttackerHost << false << none << 1
        << QByteArray("Error: ") << 0 << 1 << QList<QByteArray>{storedBasic, forwarded};
    // An empty authority falls back to the saved broker from the settings.
    QTest::newRow("link naming no host uses the saved broker")
        << "zelclient:///" + vm << false << kAttackerHost << false << none << 1 << QByteArray("Error: ") << 0 << 1
        << QList<QByteArray>{storedBasic, forwarded};
}

void tst_LinkLaunch::attacker()
{
    QFETCH(QString, link);
    QFETCH(bool, selfSigned);
    QFETCH(QString, attackerHost);
    QFETCH(bool, tokenOnly);
    QFETCH(QStringList, environment);
    QFETCH(int, status);
    QFETCH(QByteArray, err);
    QFETCH(int, attackerRequests);
    QFETCH(int, savedRequests);
    QFETCH(QList<QByteArray>, sent);

    // The foreign server uses the self-signed identity only when the row asks for it; otherwise
    // both servers present the same signed certificate.
    TestBroker saved;
    QVERIFY2(saved.listen(QHostAddress(kSavedHost), m_signed.certificate, m_signed.key),
             qPrintable(saved.errorString()));
    TestBroker attacker;
    const Identity &identity = selfSigned ? m_selfSigned : m_signed;
    QVERIFY2(attacker.listen(QHostAddress(attackerHost), identity.certificate, identity.key),
             qPrintable(attacker.errorString()));
    // A 500 answer to the connect request lets the request be recorded while no session starts, so
    // the program ends on its own.
    for (TestBroker *broker : {&saved, &attacker})
        broker->setAnswer(QStringLiteral("/zel/connect_to_vm"), TestBroker::Answer::status(500));
    // Ports are known only once the servers are listening, so the settings and the link
    // placeholders are filled in now. For example, with the saved port 40000, "{saved}" becomes
    // the saved host followed by ":40000".
    writeSettings(saved.port(), tokenOnly);
    link.replace(QLatin1String("{saved}"), kSavedHost + QLatin1Char(':') + QString::number(saved.port()));
    link.replace(QLatin1String("{savedPort}"), QString::number(saved.port()));
    link.replace(QLatin1String("{attacker}"), attackerHost + QLatin1Char(':') + QString::number(attacker.port()));
    link.replace(QLatin1String("{attackerPort}"), QString::number(attacker.port()));
    // Taken before the run, so the final comparison catches any file the program adds or changes.
    const QMap<QString, QByteArray> before = snapshot(m_home->configDir());

    QProcess program;
    program.setProcessEnvironment(programEnvironment(environment));
    // The spy is connected before start(), so a very quick exit is not missed.
    QSignalSpy finished(&program, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
    program.start(QStringLiteral("bwrap"), programCommand(link));
    QVERIFY2(finished.wait(120000), "the program did not end");
    const QByteArray out = program.readAllStandardOutput();
    const QByteArray errText = program.readAllStandardError();
    // Output is kept before any check, so it is preserved when a check fails.
    TestOutput::keepCapture(out, errText);

    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    // Checked before the exit code, so a mismatch prints the program's stderr.
    QVERIFY2(errText.contains(err), errText.constData());
    QCOMPARE(program.exitCode(), status);
    QCOMPARE(attacker.requests().size(), attackerRequests);
    QCOMPARE(saved.requests().size(), savedRequests);
    // This applies only to refusal rows; rows where the server answers 500 do connect.
    if (status == 1 && attackerRequests + savedRequests == 0) {
        // Refused before any connection.
        QCOMPARE(attacker.connectionCount(), 0);
        QCOMPARE(saved.connectionCount(), 0);
    }
    const QList<QByteArray> requests = attacker.requests() + saved.requests();
    // Rows that list header lines have exactly one recorded request, so first() is that request.
    // The surrounding '\n' characters demand a whole header line, not a prefix of a longer one.
    for (const QByteArray &line : sent) {
        QVERIFY(!requests.isEmpty());
        QVERIFY2(requests.first().contains('\n' + line + '\n'), requests.first().constData());
    }
    // Neither stored values in any encoding nor any Auth- header line may appear in what the
    // foreign server received.
    for (const QByteArray &request : attacker.requests()) {
        for (const QByteArray &secret : storedSecrets())
            QVERIFY2(!request.contains(secret), request.constData());
        QVERIFY2(!request.contains("\nAuth-"), request.constData());
    }
    // Nothing saved: no trust, no settings.
    QCOMPARE(snapshot(m_home->configDir()), before);
}

// The program runs on a pseudo-terminal, so it asks for the password there. The test answers once
// the prompt appears and then checks that only that answer went out.
void tst_LinkLaunch::foreignPasswordTypedOnTerminal()
{
    TestBroker saved;
    QVERIFY2(saved.listen(QHostAddress(kSavedHost), m_signed.certificate, m_signed.key),
             qPrintable(saved.errorString()));
    TestBroker attacker;
    QVERIFY2(attacker.listen(QHostAddress(kAttackerHost), m_signed.certificate, m_signed.key),
             qPrintable(attacker.errorString()));
    // Only the foreign server needs an answer, since the saved one must see no connection at all.
    attacker.setAnswer(QStringLiteral("/zel/connect_to_vm"), TestBroker::Answer::status(500));
    writeSettings(saved.port(), false);
    const QString where = kAttackerHost + QLatin1Char(':') + QString::number(attacker.port());

    // Everything the child needs is prepared before the fork: after it, only exec.
    QList<QByteArray> argBytes{QStandardPaths::findExecutable(QStringLiteral("bwrap")).toLocal8Bit()};
    for (const QString &argument : programCommand(QStringLiteral("zelclient://") + where + QStringLiteral("/vm_id=1")))
        argBytes << argument.toLocal8Bit();
    QList<QByteArray> envBytes;
    for (const QString &entry : programEnvironment({}).toStringList())
        envBytes << entry.toLocal8Bit();
    // argv and envp point into the data of argBytes and envBytes, which must stay unchanged until
    // execve.
    std::vector<char *> argv;
    for (QByteArray &a : argBytes)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (QByteArray &e : envBytes)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    int master = -1;
    // The child gets the pseudo-terminal as its standard input, output, error and controlling
    // terminal; the parent keeps the master side.
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    QVERIFY(pid >= 0);
    if (pid == 0) {
        // _exit(127) runs only if execve fails. Unlike exit, it skips atexit handlers and
        // destructors copied from the parent.
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // Non-blocking, so the read loop drains what is buffered and stops at EAGAIN instead of
    // stalling the event loop.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    QByteArray screen;
    bool typed = false;
    // The answer is typed only when the screen ends with this exact prompt, naming the user and
    // the foreign host and port.
    const QByteArray question = "Password for alice at " + where.toLatin1() + ": ";
    QSocketNotifier notifier(master, QSocketNotifier::Read);
    connect(&notifier, &QSocketNotifier::activated, &notifier, [&] {
        char buffer[4096];
        ssize_t n = 0;
        // Reads until nothing is left; EAGAIN leaves the notifier on for more output.
        while ((n = read(master, buffer, sizeof buffer)) > 0)
            screen.append(buffer, int(n));
        // On Linux, reading the master gives EIO once the child side is closed. Disabling the
        // notifier stops repeated activations on a dead terminal.
        if (n == 0 || (n < 0 && errno == EIO))
            notifier.setEnabled(false);
        // `typed` makes sure the answer is written once. "\r" ends the line as the Enter key
        // would, because the terminal turns it into a newline.
        if (!typed && screen.endsWith(question))
            typed = write(master, kTypedPassword.constData(), size_t(kTypedPassword.size())) == kTypedPassword.size()
                && write(master, "\r", 1) == 1;
    });
    int waitStatus = 0;
    bool ended = false;
    // Polling with WNOHANG every 20 ms keeps the event loop running for the in-process servers and
    // the notifier. A blocking waitpid would starve them and hang both sides.
    QDeadlineTimer deadline(120000);
    while (!ended && !deadline.hasExpired()) {
        QTest::qWait(20); // event loop turns for the in-process servers and the terminal
        ended = waitpid(pid, &waitStatus, WNOHANG) == pid;
    }
    // After the deadline the child is killed and reaped, so none outlives the test.
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &waitStatus, 0);
    }
    close(master);
    TestOutput::keepCapture(screen, QByteArray());

    // Checked first, so a missing prompt shows what the terminal did print.
    QVERIFY2(typed, screen.constData());
    QVERIFY(WIFEXITED(waitStatus));
    QCOMPARE(WEXITSTATUS(waitStatus), 1); // the attacker answered the connect request with 500
    QCOMPARE(saved.connectionCount(), 0);
    QCOMPARE(attacker.requests().size(), 1);
    const QByteArray request = attacker.requests().first();
    QVERIFY2(request.contains("\nAuthorization: Basic " + QByteArray(kUser + ':' + kTypedPassword).toBase64() + '\n'),
             request.constData());
    for (const QByteArray &secret : storedSecrets())
        QVERIFY2(!request.contains(secret), request.constData());
    QVERIFY2(!request.contains("\nAuth-"), request.constData());
    // The typed password must not appear on screen, which means echo was off while the answer was
    // read.
    QVERIFY(!screen.contains(kTypedPassword));
}

// What the broker is told about the session's resources is the user's settings AND the link's:
// a link switches things off, never on, and adds nothing to the agent's arguments.
// On a desktop the question is a dialog: the run that started without the GUI loads it for the
// question and then connects as before, with what the user typed.
void tst_LinkLaunch::foreignPasswordTypedInDialog()
{
    // A real X server is needed, because this run shows a dialog that xdotool must find and type
    // into.
    XvfbDisplay xvfb;
    QVERIFY2(xvfb.start(), "Xvfb does not start");
    TestBroker saved;
    QVERIFY2(saved.listen(QHostAddress(kSavedHost), m_signed.certificate, m_signed.key),
             qPrintable(saved.errorString()));
    TestBroker attacker;
    QVERIFY2(attacker.listen(QHostAddress(kAttackerHost), m_signed.certificate, m_signed.key),
             qPrintable(attacker.errorString()));
    attacker.setAnswer(QStringLiteral("/zel/connect_to_vm"), TestBroker::Answer::status(500));
    writeSettings(saved.port(), false);
    const QString where = kAttackerHost + QLatin1Char(':') + QString::number(attacker.port());

    // The Xvfb display replaces the default DISPLAY set by programEnvironment.
    QProcessEnvironment environment = programEnvironment({QStringLiteral("DISPLAY=") + xvfb.name()});
    // Without QT_QPA_PLATFORM, Qt picks its platform from DISPLAY, as it would on a desktop.
    environment.remove(QStringLiteral("QT_QPA_PLATFORM")); // as a desktop starts it
    QProcess program;
    program.setProcessEnvironment(environment);
    QSignalSpy finished(&program, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
    program.start(QStringLiteral("bwrap"), programCommand(QStringLiteral("zelclient://") + where + "/vm_id=1"));

    // The user answers the dialog titled with the product's name.
    const auto xdotool = [&xvfb](const QStringList &arguments) {
        QProcess process;
        QProcessEnvironment userEnvironment = QProcessEnvironment::systemEnvironment();
        userEnvironment.insert(QStringLiteral("DISPLAY"), xvfb.name());
        process.setProcessEnvironment(userEnvironment);
        process.start(QStringLiteral("xdotool"), arguments);
        process.waitForFinished(30000);
        return process.readAllStandardOutput().trimmed();
    };
    QByteArray dialog;
    // Polls the search until it returns a window id, for up to 60 seconds. The anchored pattern
    // matches only the exact dialog title.
    QTRY_VERIFY_WITH_TIMEOUT(!(dialog = xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                                 QStringLiteral("--name"), QStringLiteral("^ZEL Client$")}))
                                  .isEmpty(),
                             60000);
    // --sync waits until focus has really moved, so the typed keys reach the dialog.
    xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::fromLatin1(dialog)});
    xdotool(
        {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"), QString::fromLatin1(kTypedPassword)});
    xdotool({QStringLiteral("key"), QStringLiteral("Return")});
    // On timeout the program is killed and reaped before its output is read. The QVERIFY comes
    // after keepCapture, so output is kept even when the run hangs.
    const bool ended = finished.wait(120000);
    if (!ended) {
        program.kill();
        program.waitForFinished(10000);
    }
    const QByteArray out = program.readAllStandardOutput();
    const QByteArray err = program.readAllStandardError();
    TestOutput::keepCapture(out, err);
    QVERIFY2(ended, "the program did not end");

    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 1); // the attacker answered the connect request with 500
    QCOMPARE(saved.connectionCount(), 0);
    QCOMPARE(attacker.requests().size(), 1);
    const QByteArray request = attacker.requests().first();
    QVERIFY2(request.contains("\nAuthorization: Basic " + QByteArray(kUser + ':' + kTypedPassword).toBase64() + '\n'),
             request.constData());
    for (const QByteArray &secret : storedSecrets())
        QVERIFY2(!request.contains(secret), request.constData());
    // The typed password must not appear in either output stream.
    QVERIFY(!out.contains(kTypedPassword) && !err.contains(kTypedPassword));
}

// `expected` holds groups separated by '|', and each group must appear as one contiguous run
// inside the connect request.
void tst_LinkLaunch::linkOnlyNarrows_data()
{
    QTest::addColumn<bool>("settingsOn");
    QTest::addColumn<QString>("linkItems");
    QTest::addColumn<QByteArray>("expected"); // the resource items of the connect request

    // The first group, with these items in this order, as the request must carry them when the
    // settings are off or the link turns them off.
    const QByteArray allOff = "zel.client.fullscreen=0&zel.client.printing.enabled=0&zel.client.usb.enabled=0";
    const QByteArray soundOff =
        "zel.client.audio.sound.enable=0&zel.client.audio.microphone.enable=0&zel.client.audio.compression.enable=0";
    // The link asks for everything on, yet every item stays 0. The extra-arguments item arrives
    // empty, followed by the next item's '&'.
    QTest::newRow("settings off, link turns everything on")
        << false
        << "audio=1&microphone=1&audio_compression=1&printing=1&usb_forwarding=1&fullscreen=1"
           "&nxagent_extra_args=-evil"
        << allOff + '|' + soundOff + "|zel.client.nxagent.extra_args=&";
    // The link switches everything off over settings that are on.
    QTest::newRow("settings on, link turns everything off")
        << true << "audio=0&microphone=0&audio_compression=0&printing=0&usb_forwarding=0&fullscreen=0"
        << allOff + '|' + soundOff;
    // With a silent link, the settings that are on pass through as 1.
    QTest::newRow("settings on, link silent")
        << true << QString()
        << QByteArray("zel.client.fullscreen=1&zel.client.printing.enabled=1&zel.client.usb.enabled=1|"
                      "zel.client.audio.sound.enable=1&zel.client.audio.microphone.enable=1"
                      "&zel.client.audio.compression.enable=1");
}

// Runs the program against the saved broker with the resource settings all on or all off, then
// checks the resource items of the one recorded connect request.
void tst_LinkLaunch::linkOnlyNarrows()
{
    QFETCH(bool, settingsOn);
    QFETCH(QString, linkItems);
    QFETCH(QByteArray, expected);

    TestBroker saved;
    QVERIFY2(saved.listen(QHostAddress(kSavedHost), m_signed.certificate, m_signed.key),
             qPrintable(saved.errorString()));
    saved.setAnswer(QStringLiteral("/zel/connect_to_vm"), TestBroker::Answer::status(500));
    writeSettings(saved.port(), false);
    {
        QSettings settings;
        settings.beginGroup(QStringLiteral("Connection"));
        for (const char *key : {"audio", "microphone", "audio_compression", "printing", "usb_forwarding", "fullscreen"})
            settings.setValue(QString::fromLatin1(key), settingsOn);
        settings.endGroup();
    }

    // %3 stays empty for a silent link; otherwise it adds '&' and the items. For example,
    // linkItems "audio=0" gives "…vm_protocol=nx&audio=0".
    const QString link = QStringLiteral("zelclient://%1:%2/?vm_id=1&vm_protocol=nx%3")
                             .arg(kSavedHost)
                             .arg(saved.port())
                             .arg(linkItems.isEmpty() ? QString() : QLatin1Char('&') + linkItems);
    QProcess program;
    program.setProcessEnvironment(programEnvironment({}));
    QSignalSpy finished(&program, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
    program.start(QStringLiteral("bwrap"), programCommand(link));
    QVERIFY2(finished.wait(120000), "the program did not end");
    TestOutput::keepCapture(program.readAllStandardOutput(), program.readAllStandardError());

    // The 500 answer still lets the one request be recorded before the program ends.
    QCOMPARE(saved.requests().size(), 1);
    const QByteArray request = saved.requests().first();
    for (const QByteArray &items : expected.split('|'))
        QVERIFY2(request.contains(items), request.constData());
    // "evil" anywhere would mean the link's extra agent argument got through.
    QVERIFY2(!request.contains("evil"), request.constData());
}

// The test needs an event loop for QSignalSpy::wait and qWait but no GUI of its own; the program
// it starts brings its own.
QTEST_GUILESS_MAIN(tst_LinkLaunch)
#include "tst_linklaunch.moc"
