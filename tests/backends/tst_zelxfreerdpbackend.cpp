/*
 * Tests the xfreerdp-launching backend by running it against a fixture display program that
 * records its arguments, environment and standard input, then checking those records and the
 * signals the backend emits. Each test builds a backend through the fixture run with a mode string
 * that sets how the fixture program behaves, gives it connection parameters, starts it on the
 * tunnel's near socket and reads back what the program was given. Data-driven slots pair a _data
 * table with one check. Shared folders and links are made under a temporary canonical root, and
 * that root replaces "@ROOT@" in the values and in the expected arguments before comparing. A
 * process-wide message handler captures log text for the password checks.
 */
#include "backendfixture.h"
#include "backends/zelxfreerdpbackend.h"
#include "machinelock.h"
#include "parameters/usbdevice.h"
#include "parameters/zelconnectionparameters.h"
#include "waituntil.h"

#include <QSignalSpy>
#include <QtTest>

#include <memory>

namespace {

// Text of every message logged while recordMessage is installed; the password test clears it
// before installing the handler.
QStringList g_messages;
// Handler that was active before recordMessage was installed. It must be set before any message
// reaches recordMessage, and it is put back after the test.
QtMessageHandler g_previousHandler = nullptr;

// Keeps a copy of each message and then forwards it, so output and expected-message checks still
// go through the earlier handler.
void recordMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    g_messages << message;
    g_previousHandler(type, context, message);
}

// Builds a device that carries only vendor and product ids. For example, usb(0x046d, 0xc52b)
// appears in the expected arguments as "/usb:id,dev:046d:c52b", with four lowercase hex digits
// each.
USBDevice usb(int vendor, int product)
{
    USBDevice device;
    device.setVendorId(vendor);
    device.setProductId(product);
    return device;
}

} // namespace

/*
 * The RDP backend against the fixture display program and a stand-in X display.
 */
class TestZELXfreerdpBackend : public FixtureBackendTest
{
    Q_OBJECT
private slots:
    void arguments_data();
    void arguments();
    void folderRefused_data();
    void folderRefused();
    void withoutParameters();
    void windowTitle_data();
    void windowTitle();
    void rechosenPortIsPassedUnchanged();
    void environment();
    void passwordOnlyOnStandardInput_data();
    void passwordOnlyOnStandardInput();
    void exitClassification_data();
    void exitClassification();
    void programIgnoringItsInputKeepsItsSession();
    void stopLeavesTunnel();
    void errorOutputIsNoNXReport();
    void stopDuringStartEndsOnce();
    void networkTypes_data();
    void networkTypes();
    void parameterBorrowing();

private:
    // The mode string tells the fixture display program how to behave in this run, as the
    // exitClassification rows show ("exit:12", "crash", "wait").
    std::unique_ptr<ZELXfreerdpBackend> makeBackend(const QByteArray &mode)
    {
        return m_run.makeBackend<ZELXfreerdpBackend>(mode);
    }
    // Starts the backend and returns the arguments the fixture program recorded. The last one is
    // always the "/v:" listener address, which tests either drop or check on their own.
    QStringList startAndReadArguments(ZELXfreerdpBackend &backend) { return m_run.startAndReadArguments(backend); }
};

// "@ROOT@" in folders, links and expected arguments stands for a fresh folder of the test's own,
// where the folders are made (xfreerdp is given their real paths).
void TestZELXfreerdpBackend::arguments_data()
{
    QTest::addColumn<QVariantMap>("values");
    QTest::addColumn<QList<USBDevice>>("devices");
    QTest::addColumn<QVariantMap>("links"); // link -> target, made before the start
    QTest::addColumn<QStringList>("expected");

    // One row for each kind of option. The username is cut at the at-sign for "/u:", and ADSL
    // becomes "broadband". Drive names take the folder's last path component plus its position
    // ("Documents_0"). The folder given with a trailing slash gets the generic "shared1", and its
    // path loses the slash. Drives come after the network type, and USB devices come last.
    QTest::newRow("example") << QVariantMap{{"username", "ann@example.com"},
                                            {"password", "P"},
                                            {"audio", true},
                                            {"printing", true},
                                            {"usb_forwarding", true},
                                            {"connection_speed", int(ZELConnectionParameters::ADSL)},
                                            {"shared_folders",
                                             QStringList{"@ROOT@/Users/ann/Documents", "@ROOT@/Volumes/stick/"}}}
                             << QList<USBDevice>{usb(0x046d, 0xc52b)} << QVariantMap{}
                             << QStringList{"/cert:ignore",
                                            "/u:ann",
                                            "/from-stdin:force",
                                            "/audio",
                                            "/clipboard",
                                            "/dynamic-resolution",
                                            "/printer",
                                            "/network:broadband",
                                            "/drive:Documents_0,@ROOT@/Users/ann/Documents",
                                            "/drive:shared1,@ROOT@/Volumes/stick",
                                            "/usb:id,dev:046d:c52b"};
    // Full screen brings "/f", smart sizing and the floatbar option in place of
    // "/dynamic-resolution". The Local speed maps to "lan", the same as LAN.
    QTest::newRow("user without at-sign, microphone, full screen, local speed")
        << QVariantMap{{"username", "bob"},
                       {"password", "x"},
                       {"microphone", true},
                       {"fullscreen", true},
                       {"connection_speed", int(ZELConnectionParameters::Local)}}
        << QList<USBDevice>{} << QVariantMap{}
        << QStringList{"/cert:ignore",
                       "/u:bob",
                       "/from-stdin:force",
                       "/microphone",
                       "/f",
                       "/smart-sizing",
                       "/floatbar:sticky:off,default:visible,show:fullscreen",
                       "/clipboard",
                       "/network:lan"};
    // A geometry of 1280x800 becomes "/size:1280x800". A keyboard of model "pc105" with layout
    // "de" gives the same "/kbd:" identifier as the "de/nodeadkeys" row below.
    QTest::newRow("window size and keyboard layout chosen")
        << QVariantMap{{"username", "bob"}, {"geometry", QSize(1280, 800)}, {"keyboard", "pc105/de"}}
        << QList<USBDevice>{} << QVariantMap{}
        << QStringList{"/cert:ignore",    "/u:bob",     "/from-stdin:force",   "/size:1280x800",
                       "/kbd:0x00000407", "/clipboard", "/dynamic-resolution", "/network:broadband"};
    // Full screen takes the whole screen whatever size was chosen; a layout xfreerdp has no
    // identifier for, and the detector's "empty/empty", leave the layout to the machine.
    QTest::newRow("full screen over a size, unknown layouts")
        << QVariantMap{{"username", "bob"},
                       {"fullscreen", true},
                       {"geometry", QSize(1280, 800)},
                       {"keyboard", "pc105/xx"}}
        << QList<USBDevice>{} << QVariantMap{}
        << QStringList{"/cert:ignore",      "/u:bob",
                       "/from-stdin:force", "/f",
                       "/smart-sizing",     "/floatbar:sticky:off,default:visible,show:fullscreen",
                       "/clipboard",        "/network:broadband"};
    // A variant after the layout leaves the identifier unchanged.
    QTest::newRow("layout and variant") << QVariantMap{{"username", "bob"}, {"keyboard", "de/nodeadkeys"}}
                                        << QList<USBDevice>{} << QVariantMap{}
                                        << QStringList{"/cert:ignore",      "/u:bob",     "/from-stdin:force",
                                                       "/kbd:0x00000407",   "/clipboard", "/dynamic-resolution",
                                                       "/network:broadband"};
    // Nothing is passed for the keyboard, so no "/kbd:" argument appears.
    QTest::newRow("detector's empty answer")
        << QVariantMap{{"username", "bob"}, {"keyboard", "empty/empty"}} << QList<USBDevice>{} << QVariantMap{}
        << QStringList{"/cert:ignore",      "/u:bob", "/from-stdin:force", "/clipboard", "/dynamic-resolution",
                       "/network:broadband"};
    // When nothing comes before the at-sign, "/u:" is passed with an empty value rather than
    // dropped.
    QTest::newRow("user starting with at-sign")
        << QVariantMap{{"username", "@corp"}, {"connection_speed", int(ZELConnectionParameters::WAN)}}
        << QList<USBDevice>{} << QVariantMap{}
        << QStringList{"/cert:ignore", "/u:", "/from-stdin:force", "/clipboard", "/dynamic-resolution", "/network:wan"};
    // The index counts every folder in order, not just named ones. "data/" has a trailing slash
    // and becomes "shared0". "my.docs" is cut at the dot to "my_1". "dir" becomes "dir_2". Each
    // device id is padded to four hex digits.
    QTest::newRow("drive names count every folder")
        << QVariantMap{{"shared_folders", QStringList{"@ROOT@/data/", "@ROOT@/home/u/my.docs", "@ROOT@/relative/dir"}},
                       {"usb_forwarding", true},
                       {"connection_speed", int(ZELConnectionParameters::Modem)}}
        << QList<USBDevice>{usb(0x1, 0xab), usb(0x1234, 0xabcd)} << QVariantMap{}
        << QStringList{"/cert:ignore",
                       "/u:",
                       "/from-stdin:force",
                       "/clipboard",
                       "/dynamic-resolution",
                       "/network:modem",
                       "/drive:shared0,@ROOT@/data",
                       "/drive:my_1,@ROOT@/home/u/my.docs",
                       "/drive:dir_2,@ROOT@/relative/dir",
                       "/usb:id,dev:0001:00ab",
                       "/usb:id,dev:1234:abcd"};
    // A reconnect window adds "+auto-reconnect" after the network type, and the retry count equals
    // the window's number, here 120.
    QTest::newRow("reconnecting within the default window")
        << QVariantMap{{"reconnect_window", 120}, {"connection_speed", int(ZELConnectionParameters::LAN)}}
        << QList<USBDevice>{} << QVariantMap{}
        << QStringList{"/cert:ignore",        "/u:",          "/from-stdin:force", "/clipboard",
                       "/dynamic-resolution", "/network:lan", "+auto-reconnect",   "/auto-reconnect-max-retries:120"};
    QTest::newRow("reconnecting within 30 s")
        << QVariantMap{{"reconnect_window", 30}, {"connection_speed", int(ZELConnectionParameters::LAN)}}
        << QList<USBDevice>{} << QVariantMap{}
        << QStringList{"/cert:ignore",        "/u:",          "/from-stdin:force", "/clipboard",
                       "/dynamic-resolution", "/network:lan", "+auto-reconnect",   "/auto-reconnect-max-retries:30"};
    // The saved devices are only forwarded when usb_forwarding is on, so this row has no "/usb:"
    // argument.
    QTest::newRow("USB forwarding off: saved devices stay home")
        << QVariantMap{{"usb_forwarding", false}, {"connection_speed", int(ZELConnectionParameters::LAN)}}
        << QList<USBDevice>{usb(0x046d, 0xc52b), usb(0x1234, 0xabcd)} << QVariantMap{}
        << QStringList{"/cert:ignore", "/u:", "/from-stdin:force", "/clipboard", "/dynamic-resolution", "/network:lan"};
    // xfreerdp gets each folder's real path, while the drive name comes from the path as given.
    // "docs-link" resolves to real/docs but keeps the name "docs-link_0". ".../link-to-outside/.."
    // is resolved through the link to the target's parent, "outside", and its given path ends in
    // "..", so it is named "shared1".
    QTest::newRow("real paths: links resolved")
        << QVariantMap{{"shared_folders", QStringList{"@ROOT@/docs-link", "@ROOT@/allowed/link-to-outside/.."}},
                       {"connection_speed", int(ZELConnectionParameters::LAN)}}
        << QList<USBDevice>{}
        << QVariantMap{{"@ROOT@/docs-link", "@ROOT@/real/docs"},
                       {"@ROOT@/allowed/link-to-outside", "@ROOT@/outside/inner"}}
        << QStringList{"/cert:ignore",
                       "/u:",
                       "/from-stdin:force",
                       "/clipboard",
                       "/dynamic-resolution",
                       "/network:lan",
                       "/drive:docs-link_0,@ROOT@/real/docs",
                       "/drive:shared1,@ROOT@/outside"};
    // The given path has a comma in one component, but after resolving it is @ROOT@/allowed. So it
    // is accepted and named after "allowed".
    QTest::newRow("comma only in the given path, not in the real one")
        << QVariantMap{{"shared_folders", QStringList{"@ROOT@/,/../allowed"}},
                       {"connection_speed", int(ZELConnectionParameters::LAN)}}
        << QList<USBDevice>{} << QVariantMap{{"@ROOT@/,", "@ROOT@/elsewhere"}}
        << QStringList{"/cert:ignore",
                       "/u:",
                       "/from-stdin:force",
                       "/clipboard",
                       "/dynamic-resolution",
                       "/network:lan",
                       "/drive:allowed_0,@ROOT@/allowed"};
    // The extra arguments are split on commas and appended after the network type. The empty piece
    // between the two commas stays as an empty argument.
    QTest::newRow("extra arguments with empty pieces")
        << QVariantMap{{"xfreerdp_extra_args", "/bpp:16,,+fonts"}} << QList<USBDevice>{} << QVariantMap{}
        << QStringList{"/cert:ignore",       "/u:",     "/from-stdin:force", "/clipboard", "/dynamic-resolution",
                       "/network:broadband", "/bpp:16", QString(),           "+fonts"};
}

// Makes the folders of the parameter set and the links under a fresh root, and puts the root's
// real path for "@ROOT@" in the values, links and expected arguments.
static bool makeFolders(const QString &root, QVariantMap &values, QVariantMap links, QStringList *expected)
{
    // Only the copy of the folders is rewritten here; it goes back into values further down.
    QStringList folders = values.value(QStringLiteral("shared_folders")).toStringList();
    for (QString &folder : folders)
        folder.replace(QLatin1String("@ROOT@"), root);
    // Links are made before folders. Otherwise mkpath on a folder that passes through a link, such
    // as ".../link-to-outside/..", would create a real directory where the link should be. Any
    // failed step returns false.
    for (auto it = links.cbegin(); it != links.cend(); ++it) {
        QString link = it.key();
        QString target = it.value().toString();
        link.replace(QLatin1String("@ROOT@"), root);
        target.replace(QLatin1String("@ROOT@"), root);
        if (!QDir().mkpath(target) || !QDir().mkpath(QFileInfo(link).absolutePath()) || !QFile::link(target, link))
            return false;
    }
    for (const QString &folder : qAsConst(folders)) {
        // Paths that already exist, including ones reached through a link, are left alone.
        if (!QFileInfo::exists(folder) && !QDir().mkpath(folder))
            return false;
    }
    // Written back only when the row had folders, so rows without any do not gain an empty list.
    if (values.contains(QStringLiteral("shared_folders")))
        values.insert(QStringLiteral("shared_folders"), folders);
    // expected is optional; folderRefused passes nullptr because it compares a message instead.
    if (expected) {
        for (QString &argument : *expected)
            argument.replace(QLatin1String("@ROOT@"), root);
    }
    return true;
}

void TestZELXfreerdpBackend::arguments()
{
    QFETCH(QVariantMap, values);
    QFETCH(QList<USBDevice>, devices);
    QFETCH(QVariantMap, links);
    QFETCH(QStringList, expected);

    // Rows that name no reconnect window show xfreerdp without reconnecting; the reconnect rows
    // give theirs.
    if (!values.contains(QStringLiteral("reconnect_window")))
        values.insert(QStringLiteral("reconnect_window"), 0);
    // The temporary folder and everything made under it are removed when the test returns.
    QTemporaryDir dir;
    // canonicalPath removes any link in the temporary location itself, so the root matches the
    // real paths the backend hands to xfreerdp.
    const QString root = QDir(dir.path()).canonicalPath();
    QVERIFY(makeFolders(root, values, links, &expected));
    // "wait" keeps the fixture program running, so the tunnel can be exercised below.
    auto backend = makeBackend("wait");
    ZELConnectionParameters params;
    params.fromVariantMap(values);
    if (!devices.isEmpty())
        params.setSharedUsbDevices(devices);
    backend->setParameters(&params);
    // The spy is made before start so an early emission is not missed.
    QSignalSpy established(backend.get(), &ZELBackend::connectionEstablished);

    const QStringList arguments = startAndReadArguments(*backend);
    QVERIFY(!arguments.isEmpty());
    // Every argument except the trailing "/v:" address must match the row exactly and in order.
    QCOMPARE(arguments.mid(0, arguments.size() - 1), expected);
    // The last argument is the listener itself, by its literal address.
    const QString last = arguments.last();
    QVERIFY2(last.startsWith(QLatin1String("/v:127.0.0.1:")), qPrintable(last));
    QSignalSpy started(backend.get(), &ZELBackend::started);
    QTcpSocket program;
    program.connectToHost(QHostAddress::LocalHost, quint16(last.mid(13).toUInt()));
    QVERIFY(started.wait(30000));
    // Established once the machine's first bytes have come through the tunnel, not at the start.
    program.write("request");
    // 7 is the length of "request", which must arrive unchanged at the far end of the tunnel.
    QTRY_COMPARE_WITH_TIMEOUT(m_run.tunnel->far.bytesAvailable(), qint64(7), 30000);
    QCOMPARE(established.size(), 0);
    // Only this first reply from the far end should trigger connectionEstablished.
    m_run.tunnel->far.write("answer");
    QTRY_COMPARE_WITH_TIMEOUT(established.size(), 1, 30000);
    // 6 is the length of "answer".
    QTRY_COMPARE_WITH_TIMEOUT(program.bytesAvailable(), qint64(6), 30000);
    m_run.tunnel->far.write("more");
    // Nothing is read from the socket, so the count grows to 6 + 4 = 10.
    QTRY_COMPARE_WITH_TIMEOUT(program.bytesAvailable(), qint64(10), 30000);
    // Later data does not announce the connection a second time.
    QCOMPARE(established.size(), 1);
    backend->stop();
}

void TestZELXfreerdpBackend::folderRefused_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QVariantMap>("links");
    QTest::addColumn<QString>("description");

    // %1 is filled with the folder as given, not with its real path.
    const QString comma = QStringLiteral(
        "Cannot share the folder %1 over RDP: xfreerdp cannot take a folder whose path contains a comma");
    QTest::newRow("comma in the path") << "@ROOT@/a,b" << QVariantMap{} << comma.arg("@ROOT@/a,b");
    // The given path has no comma, but the link points at a path that contains one. The check uses
    // the real path, and the message names the given one.
    QTest::newRow("comma in the real path behind a link")
        << "@ROOT@/plain" << QVariantMap{{"@ROOT@/plain", "@ROOT@/x,/"}} << comma.arg("@ROOT@/plain");
    // A path to an existing file is refused just as a missing one would be.
    QTest::newRow("a file") << "@ROOT@/notes.txt" << QVariantMap{}
                            << "Cannot share the folder @ROOT@/notes.txt: it is not a folder";
    // xfreerdp would have read a drive named after the folder, "/" as its path, and shared all of it.
    QTest::newRow("a second path after a comma")
        << "/,/../@ROOT@/allowed" << QVariantMap{} << "Cannot share the folder /,/../@ROOT@/allowed: it does not exist";
}

// A folder that xfreerdp's drive argument cannot carry fails the start with a clear message, and
// xfreerdp is not started with it.
void TestZELXfreerdpBackend::folderRefused()
{
    QFETCH(QString, folder);
    QFETCH(QVariantMap, links);
    QFETCH(QString, description);

    QTemporaryDir dir;
    const QString root = QDir(dir.path()).canonicalPath();
    // An acceptable folder is always listed first, so each refusal happens with a valid folder
    // ahead of it.
    QVERIFY(QDir().mkpath(root + QStringLiteral("/allowed")));
    QVariantMap values{{QStringLiteral("shared_folders"), QStringList{root + QStringLiteral("/allowed"), folder}}};
    // The file row makes a real file instead of a folder, and uses the file's name with @ROOT@
    // already replaced.
    if (folder.endsWith(QLatin1String(".txt"))) {
        QFile file(QString(folder).replace(QLatin1String("@ROOT@"), root));
        QVERIFY(file.open(QIODevice::WriteOnly));
        values.insert(QStringLiteral("shared_folders"),
                      QStringList{root + QStringLiteral("/allowed"), file.fileName()});
    } else if (folder.startsWith(QLatin1String("/,"))) {
        // Nothing to make: the path names no folder.
        values.insert(QStringLiteral("shared_folders"),
                      QStringList{root + QStringLiteral("/allowed"), QString(folder).replace("@ROOT@", root)});
    } else {
        // All other rows get their folders and links made the same way as in arguments().
        QVERIFY(makeFolders(root, values, links, nullptr));
    }
    description.replace(QLatin1String("@ROOT@"), root);

    auto backend = makeBackend("wait");
    ZELConnectionParameters params;
    params.fromVariantMap(values);
    backend->setParameters(&params);
    SignalLog log(backend.get());
    QSignalSpy exited(backend.get(), &ZELBackend::processExited);
    // The refusal must be logged as a critical message with exactly the text of the failure.
    QTest::ignoreMessage(QtCriticalMsg, description.toUtf8().constData());
    backend->start(m_run.tunnel->near);
    QVERIFY(exited.wait(30000));
    // No connectionTerminated appears because nothing was connected. The failure code matches the
    // "program missing" row of exitClassification.
    QCOMPARE(log.events, QStringList({QStringLiteral("failed 5 ") + description, "finished", "processExited"}));
    QVERIFY(!QFile::exists(m_run.record() + QStringLiteral(".args"))); // never started
}

void TestZELXfreerdpBackend::withoutParameters()
{
    auto backend = makeBackend("wait");
    const QStringList arguments = startAndReadArguments(*backend);
    // With no parameter set, the username and the network type are passed with empty values, and
    // no reconnect arguments appear.
    QCOMPARE(
        arguments.mid(0, arguments.size() - 1),
        QStringList({"/cert:ignore", "/u:", "/from-stdin:force", "/clipboard", "/dynamic-resolution", "/network:"}));
    backend->stop();
}

void TestZELXfreerdpBackend::windowTitle_data()
{
    // The machine's name comes from the broker: it reaches xfreerdp as one argument, whatever it holds.
    QTest::addColumn<QString>("name");
    // One row per kind of name shows how it is cleaned before it reaches xfreerdp.
    QTest::addColumn<QString>("expected"); // the title argument, or empty for none
    QTest::newRow("plain") << "Finance desktop"
                           << "/t:Finance desktop";
    // Shell and option syntax pass through unchanged as a single argument.
    QTest::newRow("shell and argument syntax stay text") << "a; rm -rf ~ $(id) /v:evil.example,x"
                                                         << "/t:a; rm -rf ~ $(id) /v:evil.example,x";
    // Newline, carriage return, escape, tab and the direction mark are removed, and every other
    // character is kept. That turns the name into "desktop[31m!".
    QTest::newRow("line breaks and control characters dropped")
        << QString::fromUtf8("desk\ntop\r\x1b[31m\t!\u202e") << "/t:desktop[31m!";
    // When only control characters are given, no "/t:" argument is passed at all.
    QTest::newRow("nothing left: xfreerdp's own title") << QString::fromUtf8("\n\x07") << QString();
    QTest::newRow("no name") << QString() << QString();
}

void TestZELXfreerdpBackend::windowTitle()
{
    QFETCH(QString, name);
    QFETCH(QString, expected);
    auto backend = makeBackend("wait");
    backend->setWindowTitle(name);
    const QStringList arguments = startAndReadArguments(*backend);
    QVERIFY(!arguments.isEmpty());
    QStringList titles;
    for (const QString &argument : arguments) {
        if (argument.startsWith(QLatin1String("/t:")))
            titles << argument;
    }
    QCOMPARE(titles, expected.isEmpty() ? QStringList() : QStringList{expected});
    // Nothing of the name leaks into other arguments.
    QCOMPARE(arguments.size(), 7 + titles.size());
    backend->stop();
}

void TestZELXfreerdpBackend::rechosenPortIsPassedUnchanged()
{
    // The listener's fallback ports come in the same order in every run: runs side by side take
    // turns here.
    MachineLock seededPorts(QStringLiteral("listener-ports"));
    // The lock is held for the whole test, so another run cannot take the seeded port this one
    // expects.
    QVERIFY(seededPorts.lock());
    // A free port from 3900 upward is given as the first listen port. The expected warning shows
    // the backend treating it as below an offset of 4000 and choosing again.
    const quint16 low = freeLowPort(3900);
    QVERIFY(low != 0);
    // The port the backend should choose instead: the first free one in the seeded fallback order.
    const quint16 expected = firstFreeSeededPort();

    auto backend = makeBackend("wait");
    backend->setFirstListenPort(low);
    QTest::ignoreMessage(QtWarningMsg,
                         QStringLiteral("Tried listening on random port, got port %1, below for xfreerdp offset "
                                        "4000, applying workaround")
                             .arg(low)
                             .toUtf8()
                             .constData());
    const QStringList arguments = startAndReadArguments(*backend);
    // value() gives an empty string instead of asserting if nothing was recorded.
    QCOMPARE(arguments.value(arguments.size() - 1), QStringLiteral("/v:127.0.0.1:%1").arg(expected));
    backend->stop();
}

void TestZELXfreerdpBackend::environment()
{
    auto backend = makeBackend("wait");
    QVERIFY(!startAndReadArguments(*backend).isEmpty());
    const QStringList env = m_run.recordedEnvironment();
    // The fixture program must see XFREERDP_CLIENT set to this test executable's path.
    QVERIFY(env.contains(QStringLiteral("XFREERDP_CLIENT=") + QCoreApplication::applicationFilePath()));
    QVERIFY(env.contains(QStringLiteral("DISPLAY=") + m_run.x.name())); // inherited
    // No recorded variable may be NX_CLIENT, so joining the lines and searching covers every
    // entry.
    QVERIFY(!env.join(QLatin1Char('\n')).contains(QLatin1String("NX_CLIENT=")));
    backend->stop();
}

void TestZELXfreerdpBackend::passwordOnlyOnStandardInput_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("extra"); // xfreerdp_extra_args from the user's settings
    // The password is written as UTF-8 and followed by one newline.
    QTest::addColumn<QByteArray>("input"); // what xfreerdp reads on its standard input
    QTest::newRow("password") << QStringLiteral("S3cret-Pa55") << QString() << QByteArray("S3cret-Pa55\n");
    QTest::newRow("non-ASCII password") << QStringLiteral("p\u00e4ss w\u00f6rd") << QString()
                                        << QByteArray("p\xc3\xa4ss w\xc3\xb6rd\n");
    // With no password, a lone newline is still written.
    QTest::newRow("no password") << QString() << QString() << QByteArray("\n");
    // A password the user put among the extra arguments is theirs to pass, but the log masks it.
    QTest::newRow("password in the extra arguments")
        << QStringLiteral("S3cret-Pa55") << QStringLiteral("/p:S3cret-Pa55") << QByteArray("S3cret-Pa55\n");
}

void TestZELXfreerdpBackend::passwordOnlyOnStandardInput()
{
    QFETCH(QString, password);
    QFETCH(QString, extra);
    QFETCH(QByteArray, input);
    g_messages.clear();
    // The handler is swapped before the backend starts so every log line of the start is captured.
    g_previousHandler = qInstallMessageHandler(recordMessage);
    // Set before the backend starts the fixture program, so the program inherits it.
    qputenv("ZEL_FIXTURE_READ_STDIN", "1");

    auto backend = makeBackend("wait");
    ZELConnectionParameters params;
    params.setUsername(QStringLiteral("ann"));
    params.setPassword(password);
    params.setXfreerdp_extra_args(extra);
    backend->setParameters(&params);
    const QStringList arguments = startAndReadArguments(*backend);
    // The fixture records its standard input once the backend has closed it.
    const QString stdinRecord = m_run.record() + QStringLiteral(".stdin");
    // The result is kept rather than checked at once, so the handler and the variable are restored
    // even on a timeout. An early QVERIFY failure would have left them in place.
    const bool inputClosed = waitUntil([&] { return QFile::exists(stdinRecord); }, 30000);
    backend->stop();
    qunsetenv("ZEL_FIXTURE_READ_STDIN");
    qInstallMessageHandler(g_previousHandler);

    QVERIFY(!arguments.isEmpty());
    QVERIFY(arguments.contains(QStringLiteral("/from-stdin:force")));
    // The password may appear in the arguments only in the row where the user put it among the
    // extra arguments.
    if (extra.isEmpty()) {
        for (const QString &argument : arguments) {
            QVERIFY2(!argument.startsWith(QLatin1String("/p:")), qPrintable(argument));
            QVERIFY2(password.isEmpty() || !argument.contains(password), qPrintable(argument));
        }
    }
    QVERIFY(inputClosed);
    QFile recorded(stdinRecord);
    QVERIFY(recorded.open(QIODevice::ReadOnly));
    QCOMPARE(recorded.readAll(), input);

    // At least one message must have been logged, so the masking checks below are not passing on
    // nothing.
    QVERIFY(!g_messages.isEmpty());
    bool masked = false;
    for (const QString &message : qAsConst(g_messages)) {
        // The clear password never appears in a logged message.
        QVERIFY2(password.isEmpty() || !message.contains(password), qPrintable(message));
        masked = masked || message.contains(QLatin1String("/p:********"));
    }
    // The mask must appear exactly when the user supplied "/p:" among the extra arguments.
    QCOMPARE(masked, !extra.isEmpty());
}

void TestZELXfreerdpBackend::exitClassification_data()
{
    QTest::addColumn<QByteArray>("mode");
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("events");

    // Every row except the last runs the fixture program; the last names a path that does not
    // exist.
    const QString fixture = fixtureProgram(QStringLiteral("displayprogram"));
    QTest::newRow("exit 0") << QByteArray("exit:0") << fixture
                            << QStringList{"connectionTerminated", "finished", "processExited"};
    // An exit code of 12 counts as a normal end, the same as 0: no failure is reported.
    QTest::newRow("exit 12 is a normal end")
        << QByteArray("exit:12") << fixture << QStringList{"connectionTerminated", "finished", "processExited"};
    // Any other nonzero code reports a failure carrying that code before the session ends.
    QTest::newRow("exit 1") << QByteArray("exit:1") << fixture
                            << QStringList{"failed 0 Process exited with code 1", "connectionTerminated", "finished",
                                           "processExited"};
    QTest::newRow("missing library") << QByteArray("missing-library") << fixture
                                     << QStringList{"failed 2 Linking error detected", "connectionTerminated",
                                                    "finished", "processExited"};
    // A crash ends the session once, with the process error; the exit that follows adds nothing.
    QTest::newRow("crash") << QByteArray("crash") << fixture
                           << QStringList{"failed 3 Proxy process crashed", "connectionTerminated", "finished",
                                          "processExited"};
    // The program never started, so no connection was made and none is terminated.
    QTest::newRow("program missing") << QByteArray("exit:0") << m_run.scratchPath(QStringLiteral("no-such-xfreerdp"))
                                     << QStringList{"failed 5 Proxy process failed to start", "finished",
                                                    "processExited"};
}

void TestZELXfreerdpBackend::exitClassification()
{
    QFETCH(QByteArray, mode);
    QFETCH(QString, program);
    QFETCH(QStringList, events);

    auto backend = makeBackend(mode);
    // The binary is overridden per row, so the missing-program row can point at a path that does
    // not exist.
    backend->setXfreerdpBinary(program);
    SignalLog log(backend.get());
    QSignalSpy exited(backend.get(), &ZELBackend::processExited);
    backend->start(m_run.tunnel->near);
    // The number of processExited events the row expects; every row here expects one.
    const int ends = int(events.count(QStringLiteral("processExited")));
    QTRY_COMPARE_WITH_TIMEOUT(exited.size(), ends, 30000);
    // The log is compared after the exit, with a shorter wait because every signal should already
    // be in.
    QTRY_COMPARE_WITH_TIMEOUT(log.events, events, 5000);
}

// A program that closes its standard input without reading the password (one that needs none)
// keeps its session: writing to it fails, but only the program's own end ends the session, once.
void TestZELXfreerdpBackend::programIgnoringItsInputKeepsItsSession()
{
    auto backend = makeBackend("ignore-input");
    ZELConnectionParameters params;
    params.setUsername(QStringLiteral("ann"));
    // More than a pipe holds, so the write meets the closed input.
    params.setPassword(QString(512 * 1024, QLatin1Char('p')));
    backend->setParameters(&params);
    SignalLog log(backend.get());
    QSignalSpy exited(backend.get(), &ZELBackend::processExited);
    backend->start(m_run.tunnel->near);
    QTRY_COMPARE_WITH_TIMEOUT(exited.size(), 1, 30000);
    // Gives a second, duplicate end time to arrive before the count is checked again.
    QTest::qWait(300); // time for a second end to show
    QCOMPARE(exited.size(), 1);
    // The failed write reports no failure.
    QCOMPARE(log.events, (QStringList{"connectionTerminated", "finished", "processExited"}));
}

void TestZELXfreerdpBackend::stopLeavesTunnel()
{
    auto backend = makeBackend("wait");
    SignalLog log(backend.get());
    QSignalSpy exited(backend.get(), &ZELBackend::processExited);
    QVERIFY(!startAndReadArguments(*backend).isEmpty());
    backend->stop();
    QVERIFY(exited.wait(30000));
    QCOMPARE(log.events, QStringList({"connectionTerminated", "finished", "processExited"}));
    // Stopping the backend ends the program but leaves the tunnel socket it was given connected.
    QCOMPARE(m_run.tunnel->near->state(), QAbstractSocket::ConnectedState);
}

// xfreerdp's error output is logged and passed on, but lines that read like nxproxy's reports
// announce no channels and no connection state.
void TestZELXfreerdpBackend::errorOutputIsNoNXReport()
{
    // "report" makes the fixture program print nxproxy-style lines on its error output and then
    // exit.
    auto backend = makeBackend("report");
    SignalLog log(backend.get());
    QSignalSpy listeningTcp(backend.get(), &ZELBackend::listeningOnTcpPort);
    QSignalSpy listeningUnix(backend.get(), &ZELBackend::listeningOnUnixSocket);
    QSignalSpy forwardTcp(backend.get(), &ZELBackend::forwardingRemoteConnectionsToTcpPort);
    QSignalSpy forwardUnix(backend.get(), &ZELBackend::forwardingRemoteConnectionsToUnixSocket);
    QSignalSpy forwardDisplay(backend.get(), &ZELBackend::forwardingRemoteConnectionsToDisplay);
    QSignalSpy errorOutput(backend.get(), &ZELBackend::standardError);
    QSignalSpy exited(backend.get(), &ZELBackend::processExited);
    backend->start(m_run.tunnel->near);
    QVERIFY(exited.wait(30000));
    QCOMPARE(log.events, (QStringList{"connectionTerminated", "finished", "processExited"}));
    QCOMPARE(listeningTcp.size(), 0);
    QCOMPARE(listeningUnix.size(), 0);
    QCOMPARE(forwardTcp.size(), 0);
    QCOMPARE(forwardUnix.size(), 0);
    QCOMPARE(forwardDisplay.size(), 0);
    QByteArray passedOn;
    for (const QList<QVariant> &chunk : qAsConst(errorOutput))
        passedOn += chunk.at(0).toByteArray();
    // The nxproxy-style line reaches standardError unchanged, even though it triggers none of the
    // listening or forwarding signals.
    QVERIFY2(passedOn.contains("Info: Listening to slave connections on port 'tcp:localhost:46000'."),
             passedOn.constData());
}

// stop() leaves the X server launcher running here: when it reports the display later, the
// ended session starts nothing.
void TestZELXfreerdpBackend::stopDuringStartEndsOnce()
{
    MessageLog messages;
    auto backend = makeBackend("wait");
    SignalLog log(backend.get());
    QSignalSpy exited(backend.get(), &ZELBackend::processExited);
    backend->start(m_run.tunnel->near);
    // start() returns while the X server is still starting, before xfreerdp is launched.
    QCOMPARE(backend->state(), ZELBackend::StartingXServer);
    backend->stop();
    // stop() emits nothing itself; finished and processExited arrive later from the event loop.
    QVERIFY(log.events.isEmpty()); // the end comes from the event loop
    QVERIFY(exited.wait(30000));
    QCOMPARE(log.events, (QStringList{"finished", "processExited"}));
    // When the launcher later reports its display, the backend only logs this message.
    QTRY_VERIFY_WITH_TIMEOUT(messages.contains(QStringLiteral("X server running while the backend is")), 30000);
    QCOMPARE(backend->state(), ZELBackend::Ended);
    // The late report adds no event after the session has ended.
    QCOMPARE(log.events, (QStringList{"finished", "processExited"}));
    QVERIFY(!QFile::exists(m_run.record() + QStringLiteral(".args"))); // never started
    // The tunnel is left connected here too, even though xfreerdp never ran.
    QCOMPARE(m_run.tunnel->near->state(), QAbstractSocket::ConnectedState);
}

void TestZELXfreerdpBackend::networkTypes_data()
{
    QTest::addColumn<int>("speed");
    QTest::addColumn<QString>("type");
    QTest::newRow("modem") << int(ZELConnectionParameters::Modem) << "modem";
    // ISDN maps to "modem" like Modem, and Local maps to "lan" like LAN.
    QTest::newRow("isdn") << int(ZELConnectionParameters::ISDN) << "modem";
    QTest::newRow("adsl") << int(ZELConnectionParameters::ADSL) << "broadband";
    QTest::newRow("wan") << int(ZELConnectionParameters::WAN) << "wan";
    QTest::newRow("lan") << int(ZELConnectionParameters::LAN) << "lan";
    QTest::newRow("local") << int(ZELConnectionParameters::Local) << "lan";
    // A value outside the enum also falls back to "lan".
    QTest::newRow("out of range") << 17 << "lan";
}

void TestZELXfreerdpBackend::networkTypes()
{
    QFETCH(int, speed);
    QFETCH(QString, type);
    QCOMPARE(connectionSpeedToXfreerdpNetwork(ZELConnectionParameters::ConnectionSpeed(speed)), type);
}

void TestZELXfreerdpBackend::parameterBorrowing()
{
    // The backend borrows each set it is given: a later set replaces the earlier one, which is
    // left as it was, and xfreerdp gets what the held set says when it starts.
    auto backend = makeBackend("wait");
    // Held on the heap so it can be destroyed while the backend still points at it.
    auto first = std::make_unique<ZELConnectionParameters>();
    first->setUsername(QStringLiteral("ann"));
    backend->setParameters(first.get());
    QCOMPARE(backend->parameters(), first.get());

    ZELConnectionParameters second;
    second.setUsername(QStringLiteral("carol"));
    backend->setParameters(&second);
    QCOMPARE(backend->parameters(), &second);
    // Replacing the set leaves the earlier set's contents untouched.
    QCOMPARE(first->username(), QStringLiteral("ann"));
    second.setUsername(QStringLiteral("dave@corp"));
    // value(1) is the "/u:" argument. A change made after setParameters shows up at start because
    // the backend reads the set it holds, and the name is cut at the at-sign.
    QCOMPARE(startAndReadArguments(*backend).value(1), QStringLiteral("/u:dave"));
    QSignalSpy exited(backend.get(), &ZELBackend::processExited);
    backend->stop();
    QVERIFY(exited.wait(30000));

    // The set stays its owner's: once it is gone the backend reads nothing.
    backend->setParameters(first.get());
    first.reset();
    // Once the owner deletes the set, the backend reports no parameters instead of keeping a
    // dangling pointer.
    QCOMPARE(backend->parameters(), nullptr);
    // A fresh record is needed so the second start's arguments do not mix with the first.
    m_run.newRecord();
    // With no set, "/u:" is passed empty, as in withoutParameters.
    QCOMPARE(startAndReadArguments(*backend).value(1), QStringLiteral("/u:"));
    backend->stop();
}

QTEST_GUILESS_MAIN(TestZELXfreerdpBackend)
#include "tst_zelxfreerdpbackend.moc"
