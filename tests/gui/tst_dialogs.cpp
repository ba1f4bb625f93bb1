// The machine choice, the certificate question and the list of environment variables to forward.
#include "certificatestore.h"
#include "listdialog.h"
#include "sslerrordialog.h"
#include "temphome.h"
#include "testbroker.h"
#include "zellistmodel.h"

#include "parameters/zelconnectionparameters.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include <tuple>

#include <memory>

namespace {

// Two machines with distinct ids and protocols, so a test can tell which row was chosen from the
// id and protocol alone. The state is left at its default, and listShowsMachines expects both rows
// to read "Stopped".
QList<ZELClient::VMInfo> machines()
{
    ZELClient::VMInfo nx;
    nx.id = 7;
    nx.name = QStringLiteral("Office desktop");
    nx.protocol = QStringLiteral("nx");
    ZELClient::VMInfo rdp;
    rdp.id = 12;
    rdp.name = QStringLiteral("Windows");
    rdp.protocol = QStringLiteral("rdp");
    return {nx, rdp};
}

// What the broker lists for a larger team: names, states and ids that sort differently as text.
QList<ZELClient::VMInfo> manyMachines()
{
    // Each tuple holds the id, name, state and protocol. The rows expected in listShowsStates show
    // state 2 as Running, 1 as Starting and 0 as Stopped. As text, ids 100 and 1000 sort before
    // 12, but as numbers they sort after it. The ninth row lets listSearch compare eight machines
    // with nine.
    const QList<std::tuple<int, const char *, int, const char *>> rows{
        {7, "Office desktop", 2, "nx"}, {100, "Build server", 0, "nx"}, {12, "Windows", 2, "rdp"},
        {3, "Accounting", 1, "rdp"},    {45, "Lab 1", 0, "nx"},         {46, "Lab 2", 2, "nx"},
        {47, "Lab 3", 0, "nx"},         {9, "Design", 2, "rdp"},        {1000, "windows-test", 0, "rdp"}};
    // The rows keep table order, and listShowsStates expects the dialog to show them in this order
    // before any sort.
    QList<ZELClient::VMInfo> list;
    for (const auto &row : rows) {
        ZELClient::VMInfo vm;
        vm.id = std::get<0>(row);
        vm.name = QString::fromUtf8(std::get<1>(row));
        vm.state = std::get<2>(row);
        vm.protocol = QString::fromLatin1(std::get<3>(row));
        list << vm;
    }
    return list;
}

// The rows as shown, top to bottom: "name|state|protocol|id", hidden rows left out.
QStringList shownRows(QTreeWidget *tree)
{
    QStringList rows;
    // Rows are read in view order, so after a header click the result follows the sort and not
    // insertion order.
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        const QTreeWidgetItem *item = tree->topLevelItem(i);
        // A hidden item is one that the search filter has removed, so skipping it makes the list
        // match what the user sees, e.g. "Windows|Running|rdp|12".
        if (!item->isHidden())
            rows << QStringList{item->text(0), item->text(1), item->text(2), item->text(3)}.join(QLatin1Char('|'));
    }
    return rows;
}

// Header labels in column order; comparing the whole list makes an added, dropped or reordered
// column fail the test.
QStringList headerTexts(QTreeWidget *tree)
{
    QStringList texts;
    for (int column = 0; column < tree->columnCount(); ++column)
        texts << tree->headerItem()->text(column);
    return texts;
}

// What `openssl x509 -fingerprint` says of the certificate: "AB:CD:…".
QString opensslFingerprint(const QSslCertificate &certificate, const char *digest)
{
    // The directory and the PEM file inside it are removed when dir leaves scope, which is only
    // after openssl has read the file.
    QTemporaryDir dir;
    QFile pem(dir.filePath(QStringLiteral("server.pem")));
    // An empty string signals failure, and certificateFirstTab checks for empty before it compares
    // anything.
    if (!pem.open(QIODevice::WriteOnly))
        return QString();
    pem.write(certificate.toPem());
    pem.close();
    QProcess openssl;
    // A digest of "sha256" becomes the option "-sha256". The program is looked up by name, so
    // openssl must be on the search path.
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("x509"), QStringLiteral("-noout"), QStringLiteral("-fingerprint"),
                   QLatin1Char('-') + QLatin1String(digest), QStringLiteral("-in"), pem.fileName()});
    // Waits at most 30 seconds. A timeout, or a process that never starts, yields an empty string.
    if (!openssl.waitForFinished(30000))
        return QString();
    // openssl prints a line of the form "NAME Fingerprint=AB:CD:…", and the section after the
    // first '=' keeps only the colon-separated hex.
    return QString::fromLatin1(openssl.readAllStandardOutput()).trimmed().section(QLatin1Char('='), 1);
}

// Matches the exact text, including any '&' mnemonic marker, which is why the certificate tests
// look for "Accept &permanently". Returns the first match in findChildren order, or null.
QPushButton *buttonWithText(QWidget *dialog, const QString &text)
{
    for (QPushButton *button : dialog->findChildren<QPushButton *>()) {
        if (button->text() == text)
            return button;
    }
    return nullptr;
}

} // namespace

// Qt Test runs initTestCase once, then init before each test function and before each row of a
// data-driven one, so every row starts with cleared settings.
class tst_Dialogs : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void listShowsMachines();
    void listChoice_data();
    void listChoice();
    void emptyListChoosesNothing();
    void listShowsStates();
    void listSorts_data();
    void listSorts();
    void listNameKeepsRoom();
    void listSearch_data();
    void listSearch();
    void certificateFirstTab();
    void certificateAcceptedForRun_data();
    void certificateAcceptedForRun();
    void certificateAnswerWithoutDialog_data();
    void certificateAnswerWithoutDialog();
    void certificateDialogShowsChain();
    void certificateDialogWarnsOfChange();
    void certificateButtons_data();
    void certificateButtons();
    void environmentTicksAreAnnounced();
    void environmentModelRefusesOtherRoles();

private:
    // Created in initTestCase and held until the test object is destroyed, so it lasts the whole
    // run.
    std::unique_ptr<TempHome> m_home;
    // Certificate of a TestBroker listening with its default kind; it is the certificate presented
    // in most of the SSL dialog tests.
    QSslCertificate m_certificate;
    // Taken from a broker listening with CertificateKind::WrongHost. The changed-certificate and
    // other-certificate cases depend on it differing from m_certificate, which initTestCase
    // checks.
    QSslCertificate m_other; // another server's certificate
};

void tst_Dialogs::initTestCase()
{
    m_home = std::make_unique<TempHome>();
    QVERIFY(m_home->isValid());
    // Called before any QSettings object is built in this file, so the clear in init() acts on the
    // settings this call selects.
    TempHome::useProgramSettings();
    // Both brokers exist only to supply certificates. They listen just long enough to produce one
    // and are destroyed when this function returns.
    TestBroker broker;
    // QVERIFY2 puts the broker's own error text into the failure message if listening fails.
    QVERIFY2(broker.listen(), qPrintable(broker.errorString()));
    m_certificate = broker.certificate();
    QVERIFY(!m_certificate.isNull());
    TestBroker other;
    QVERIFY2(other.listen(TestBroker::CertificateKind::WrongHost), qPrintable(other.errorString()));
    m_other = other.certificate();
    QVERIFY(m_other != m_certificate);
}

void tst_Dialogs::init()
{
    // Acceptances held for the run would otherwise carry from one data row to the next and answer
    // a question that row expects to be asked.
    forgetCertificatesAcceptedForRun();
    QSettings settings;
    // Clearing the settings also drops certificates saved permanently by saveAcceptedCertificate.
    // certificateAcceptedForRun reads those under "SSL/AcceptedCertificates", so they live in
    // QSettings.
    settings.clear();
    // Writes the cleared state out at once, before the test builds its own QSettings.
    settings.sync();
}

void tst_Dialogs::listShowsMachines()
{
    // The dialog is never shown here; after DisplayVMs fills the tree, the test inspects it
    // directly.
    ListDialog dialog;
    dialog.DisplayVMs(machines());
    auto *tree = dialog.findChild<QTreeWidget *>(QStringLiteral("VMList"));
    QVERIFY(tree);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Select your VM"));
    QVERIFY(!tree->isHeaderHidden());
    QCOMPARE(headerTexts(tree), (QStringList{"Name", "State", "Protocol", "ID"}));
    QCOMPARE(shownRows(tree), (QStringList{"Office desktop|Stopped|nx|7", "Windows|Stopped|rdp|12"}));
    QVERIFY(buttonWithText(&dialog, QStringLiteral("Connect")));
    QVERIFY(buttonWithText(&dialog, QStringLiteral("Cancel")));
}

// A result of 1 is accepted and 0 is rejected. The rows "Down, Escape" and "Cancel after choosing"
// expect id 12 together with result 0, so the selection outlives a rejection and a caller must
// check result before using the id.
void tst_Dialogs::listChoice_data()
{
    // What the user does in the shown dialog: keys into the list, or a button click.
    QTest::addColumn<QList<int>>("keys");
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("vm");
    QTest::addColumn<QString>("protocol");
    // Return with no movement yields id 7, which shows that the first row is current as soon as
    // the dialog opens.
    QTest::newRow("Return takes the first machine")
        << QList<int>{Qt::Key_Return} << QString() << 1 << 7 << QStringLiteral("nx");
    QTest::newRow("Down, Return") << QList<int>{Qt::Key_Down, Qt::Key_Return} << QString() << 1 << 12
                                  << QStringLiteral("rdp");
    QTest::newRow("Down, Escape") << QList<int>{Qt::Key_Down, Qt::Key_Escape} << QString() << 0 << 12
                                  << QStringLiteral("rdp");
    QTest::newRow("Connect button") << QList<int>{} << QStringLiteral("Connect") << 1 << 7 << QStringLiteral("nx");
    QTest::newRow("Cancel after choosing")
        << QList<int>{Qt::Key_Down} << QStringLiteral("Cancel") << 0 << 12 << QStringLiteral("rdp");
}

void tst_Dialogs::listChoice()
{
    QFETCH(QList<int>, keys);
    QFETCH(QString, button);
    QFETCH(int, result);
    QFETCH(int, vm);
    QFETCH(QString, protocol);
    ListDialog dialog;
    dialog.DisplayVMs(machines());
    // open() shows the dialog window-modally and returns at once, letting the test send input;
    // exec() would block here.
    dialog.open();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    auto *tree = dialog.findChild<QTreeWidget *>(QStringLiteral("VMList"));
    // Keys go to whatever holds focus. Waiting until the tree has it makes Down move the current
    // row instead of reaching a button.
    QTRY_COMPARE(QApplication::focusWidget(), tree);
    // The focus widget is looked up again for every key because a key can move focus; listSearch
    // shows typing moving it to the search field.
    for (int key : keys)
        QTest::keyClick(QApplication::focusWidget(), Qt::Key(key));
    if (!button.isEmpty())
        QTest::mouseClick(buttonWithText(&dialog, button), Qt::LeftButton);
    // Closing runs through the event loop after the input, so the result is read only once the
    // dialog is hidden.
    QTRY_VERIFY(!dialog.isVisible());
    QCOMPARE(dialog.result(), result);
    QCOMPARE(dialog.getSelectedVM(), vm);
    QCOMPARE(dialog.getSelectedProtocol(), protocol);
}

void tst_Dialogs::emptyListChoosesNothing()
{
    ListDialog dialog;
    // With no rows at all, Connect still closes the dialog. The check only requires an id below 1,
    // so any such value counts as "nothing chosen".
    dialog.DisplayVMs({});
    dialog.open();
    QTest::mouseClick(buttonWithText(&dialog, QStringLiteral("Connect")), Qt::LeftButton);
    QTRY_VERIFY(!dialog.isVisible());
    QVERIFY(dialog.getSelectedVM() < 1);
}

void tst_Dialogs::listShowsStates()
{
    ListDialog dialog;
    dialog.DisplayVMs(manyMachines());
    auto *tree = dialog.findChild<QTreeWidget *>(QStringLiteral("VMList"));
    // Only the first four rows are compared, enough to cover all three states: 2 Running, 0
    // Stopped, 1 Starting.
    QCOMPARE(shownRows(tree).mid(0, 4),
             (QStringList{"Office desktop|Running|nx|7", "Build server|Stopped|nx|100", "Windows|Running|rdp|12",
                          "Accounting|Starting|rdp|3"}));
    // A machine that is not running is greyed as well as named by its state.
    const QColor normal = tree->topLevelItem(0)->foreground(0).color();
    const QColor stopped = tree->topLevelItem(1)->foreground(0).color();
    // A running row sets no brush, so the view's palette decides its colour.
    QCOMPARE(tree->topLevelItem(0)->foreground(0).style(), Qt::NoBrush);
    // A stopped row is drawn in the dialog palette's disabled text colour.
    QCOMPARE(stopped, dialog.palette().color(QPalette::Disabled, QPalette::Text));
    QVERIFY(normal != stopped);
    // The stopped row also carries an icon in the state column (column 1), not in the name column.
    QVERIFY(!tree->topLevelItem(1)->icon(1).isNull());
}

void tst_Dialogs::listSorts_data()
{
    // The column index comes from ListDialog's column enum. firstNames holds only the leading
    // names after one click on that header.
    QTest::addColumn<int>("column");
    QTest::addColumn<QStringList>("firstNames"); // after one click on the header
    // Row "state" shows that ties keep table order: the running machines come out as Office
    // desktop, Windows, Lab 2, Design, just as they stand in manyMachines, before Accounting
    // (Starting).
    QTest::newRow("name") << int(ListDialog::NameColumn)
                          << QStringList{"Accounting", "Build server", "Design", "Lab 1"};
    // Running first, then starting, then stopped.
    QTest::newRow("state") << int(ListDialog::StateColumn)
                           << QStringList{"Office desktop", "Windows", "Lab 2", "Design", "Accounting"};
    // As numbers: 3 < 7 < 9 < 12 < 45 (as text "1000" and "100" would come first).
    QTest::newRow("id") << int(ListDialog::IdColumn)
                        << QStringList{"Accounting", "Office desktop", "Design", "Windows", "Lab 1"};
}

void tst_Dialogs::listSorts()
{
    QFETCH(int, column);
    QFETCH(QStringList, firstNames);
    ListDialog dialog;
    dialog.DisplayVMs(manyMachines());
    // show() is enough here, and the window must be exposed so the header has real geometry to
    // click on.
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    auto *tree = dialog.findChild<QTreeWidget *>(QStringLiteral("VMList"));
    QHeaderView *header = tree->header();
    QVERIFY(header->sectionsClickable());
    // sectionViewportPosition gives the section's left edge in viewport pixels. Adding half the
    // width hits its middle: a section at 120 that is 80 wide is clicked at x = 160.
    const QPoint centre(header->sectionViewportPosition(column) + header->sectionSize(column) / 2,
                        header->height() / 2);
    QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier, centre);
    QStringList names;
    for (const QString &row : shownRows(tree))
        names << row.section(QLatin1Char('|'), 0, 0);
    QCOMPARE(names.mid(0, firstNames.size()), firstNames);
    // The choice follows the row, not the place.
    QTest::keyClick(tree, Qt::Key_Home);
    // Stays -1 only if the name is missing from manyMachines, and then the comparison fails.
    int expected = -1;
    for (const ZELClient::VMInfo &vm : manyMachines()) {
        if (vm.name == firstNames.first())
            expected = vm.id;
    }
    QCOMPARE(dialog.getSelectedVM(), expected);
}

void tst_Dialogs::listNameKeepsRoom()
{
    QList<ZELClient::VMInfo> list = manyMachines();
    // 2147483000 is just below the largest 32-bit int (2147483647), the widest id the column could
    // have to show. The long name competes with it for room.
    list[0].id = 2147483000;
    list[0].name = QStringLiteral("Engineering workstation with a long name");
    ListDialog dialog;
    dialog.DisplayVMs(list);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    auto *tree = dialog.findChild<QTreeWidget *>(QStringLiteral("VMList"));
    QHeaderView *header = tree->header();
    // The id column is as wide as its numbers; the name column takes the rest.
    const int others = header->sectionSize(ListDialog::StateColumn) + header->sectionSize(ListDialog::ProtocolColumn)
        + header->sectionSize(ListDialog::IdColumn);
    // The name section equals the viewport width minus the other three sections, so it stretches
    // while the others are sized to their content.
    QCOMPARE(header->sectionSize(ListDialog::NameColumn), tree->viewport()->width() - others);
    for (int column : {ListDialog::StateColumn, ListDialog::ProtocolColumn, ListDialog::IdColumn})
        QVERIFY(header->sectionSize(column) < header->sectionSize(ListDialog::NameColumn));
    // The id column is at least as wide as the widest id rendered in the tree's own font.
    QVERIFY(header->sectionSize(ListDialog::IdColumn)
            >= tree->fontMetrics().horizontalAdvance(QStringLiteral("2147483000")));
    // Wider, the dialog gives the room to the name.
    const int before = header->sectionSize(ListDialog::NameColumn);
    dialog.resize(dialog.width() + 200, dialog.height());
    // The relayout after a resize arrives through events, so QTRY polls until the name section has
    // grown by the full 200 pixels.
    QTRY_COMPARE(header->sectionSize(ListDialog::NameColumn), before + 200);
}

void tst_Dialogs::listSearch_data()
{
    // Eight machines give no search field and nine show one, so the threshold lies between the
    // two.
    QTest::addColumn<int>("machines"); // how many of manyMachines() the broker lists
    QTest::addColumn<QString>("typed"); // typed into the list
    QTest::addColumn<bool>("searchShown");
    QTest::addColumn<QStringList>("shown");
    QTest::addColumn<int>("vm"); // chosen by Return; -1: none
    QTest::newRow("few machines: no search field") << 8 << QString() << false << QStringList{} << 7;
    // Matching ignores case: "WIN" finds both "Windows" and "windows-test", in list order. The
    // first shown row is the one Return takes, so vm is 12.
    QTest::newRow("many: by name, any case")
        << 9 << QStringLiteral("WIN") << true << QStringList{"Windows|Running|rdp|12", "windows-test|Stopped|rdp|1000"}
        << 12;
    // Ids match as substrings: "100" finds both 100 and 1000.
    QTest::newRow("many: by id") << 9 << QStringLiteral("100") << true
                                 << QStringList{"Build server|Stopped|nx|100", "windows-test|Stopped|rdp|1000"} << 100;
    // With nothing shown, Return still accepts the dialog (result 1) but with id -1.
    QTest::newRow("many: nothing matches") << 9 << QStringLiteral("zzz") << true << QStringList{} << -1;
}

void tst_Dialogs::listSearch()
{
    QFETCH(int, machines);
    QFETCH(QString, typed);
    QFETCH(bool, searchShown);
    QFETCH(QStringList, shown);
    QFETCH(int, vm);
    ListDialog dialog;
    // mid(0, machines) passes the first eight or all nine rows of the table.
    dialog.DisplayVMs(manyMachines().mid(0, machines));
    dialog.open();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    auto *tree = dialog.findChild<QTreeWidget *>(QStringLiteral("VMList"));
    auto *search = dialog.findChild<QLineEdit *>(QStringLiteral("filterEdit"));
    QVERIFY(search);
    QTRY_COMPARE(QApplication::focusWidget(), tree);
    QCOMPARE(search->isVisible(), searchShown);
    if (!typed.isEmpty()) {
        // The keys go to the tree. The search field must then hold focus and the whole typed text,
        // so the keystroke that moves focus is not lost.
        QTest::keyClicks(tree, typed);
        QCOMPARE(QApplication::focusWidget(), search);
        QCOMPARE(search->text(), typed);
        QCOMPARE(shownRows(tree), shown);
    }
    // Return goes to the tree when nothing was typed and to the search field otherwise, and both
    // accept the dialog.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QTRY_VERIFY(!dialog.isVisible());
    QCOMPARE(dialog.result(), 1);
    QCOMPARE(dialog.getSelectedVM(), vm);
}

void tst_Dialogs::certificateAnswerWithoutDialog_data()
{
    // The dialog's parameter set connects to broker.example port 8443.
    QTest::addColumn<QVariantMap>("parameters");
    QTest::addColumn<QString>("acceptedFor"); // host:port the certificate was accepted for; empty: never
    QTest::addColumn<int>("answer");
    QTest::newRow("no check asked") << QVariantMap{{QStringLiteral("ssl_no_cert_check"), true}} << QString() << 1;
    QTest::newRow("save asked") << QVariantMap{{QStringLiteral("ssl_save_cert"), true}} << QString() << 2;
    QTest::newRow("no check wins over save")
        << QVariantMap{{QStringLiteral("ssl_no_cert_check"), true}, {QStringLiteral("ssl_save_cert"), true}}
        << QString() << 1;
    QTest::newRow("accepted before") << QVariantMap{} << QStringLiteral("broker.example:8443") << 1;
    QTest::newRow("accepted for another port") << QVariantMap{} << QStringLiteral("broker.example:9443") << 0;
    QTest::newRow("accepted for another host") << QVariantMap{} << QStringLiteral("other.example:8443") << 0;
    QTest::newRow("unknown certificate") << QVariantMap{} << QString() << 0;
}

void tst_Dialogs::certificateAnswerWithoutDialog()
{
    QFETCH(QVariantMap, parameters);
    QFETCH(QString, acceptedFor);
    QFETCH(int, answer);
    // "broker.example:9443" splits into host "broker.example" and port 9443, and is saved before
    // the dialog exists.
    if (!acceptedFor.isEmpty())
        saveAcceptedCertificate(acceptedFor.section(QLatin1Char(':'), 0, 0),
                                quint16(acceptedFor.section(QLatin1Char(':'), 1).toUInt()), m_certificate, nullptr);
    ZELConnectionParameters set;
    set.setHost(QStringLiteral("broker.example"));
    set.setPort(8443);
    // The maps here hold only SSL flags. The "accepted before" row expects 1, so host and port set
    // above must survive this call.
    set.fromVariantMap(parameters);
    SSLErrorDialog dialog(nullptr, &set);
    // The answer is decided inside displayErrors: no event loop runs, yet the result is already
    // final and the dialog never appears.
    dialog.displayErrors({QSslError(QSslError::SelfSignedCertificate, m_certificate)}, {m_certificate});
    QCOMPARE(dialog.result(), answer);
    QVERIFY(!dialog.isVisible());
    // The queued confirmation keeps the answer.
    QCoreApplication::processEvents();
    QCOMPARE(dialog.result(), answer);
}

void tst_Dialogs::certificateDialogShowsChain()
{
    ZELConnectionParameters set;
    // An empty parameter set gives no known host, so nothing can be found as accepted and the
    // dialog asks (result 0).
    SSLErrorDialog dialog(nullptr, &set);
    const QSslError selfSigned(QSslError::SelfSignedCertificate, m_certificate);
    const QSslError notInChain(QSslError::CertificateExpired, QSslCertificate());
    // Errors are grouped under the certificate they concern. The expired error carries a null
    // certificate that is not in the chain, so it gets no node: one top-level item with one child.
    dialog.displayErrors({selfSigned, notInChain}, {m_certificate});
    QCOMPARE(dialog.result(), 0);
    auto *tree = dialog.findChild<QTreeWidget *>(QStringLiteral("errorTree"));
    QVERIFY(tree);
    QCOMPARE(tree->topLevelItemCount(), 1);
    QCOMPARE(tree->topLevelItem(0)->text(0), m_certificate.subjectInfo(QSslCertificate::CommonName).value(0));
    QCOMPARE(tree->topLevelItem(0)->childCount(), 1);
    QCOMPARE(tree->topLevelItem(0)->child(0)->text(0), QStringLiteral("Medium"));
    QCOMPARE(tree->topLevelItem(0)->child(0)->text(1), selfSigned.errorString());
    auto *details = dialog.findChild<QPlainTextEdit *>(QStringLiteral("certDescription"));
    QVERIFY(details);
    QCOMPARE(details->toPlainText(), m_certificate.toText());
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Certificate problem"));
}

// Another certificate than the one accepted for this host and port is a question of its own.
void tst_Dialogs::certificateDialogWarnsOfChange()
{
    // The saved acceptance is for m_other, so presenting m_certificate on the same host and port
    // counts as a change, not as an unknown server.
    saveAcceptedCertificate(QStringLiteral("broker.example"), 8443, m_other, nullptr);
    ZELConnectionParameters set;
    set.setHost(QStringLiteral("broker.example"));
    set.setPort(8443);
    SSLErrorDialog dialog(nullptr, &set);
    dialog.displayErrors({QSslError(QSslError::SelfSignedCertificate, m_certificate)}, {m_certificate});
    QCOMPARE(dialog.result(), 0);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Warning: the server's certificate has changed"));
    auto *text = dialog.findChild<QPlainTextEdit *>(QStringLiteral("errorDescription"));
    QVERIFY(text);
    const QString shown = text->toPlainText();
    QVERIFY2(shown.contains(QStringLiteral("broker.example port 8443")), qPrintable(shown));
    QVERIFY2(shown.contains(QStringLiteral("man-in-the-middle")), qPrintable(shown));
    // Format of the expected text: upper-case hex with ':' between bytes, the same form openssl
    // prints. A 32-byte SHA-256 digest gives 64 hex digits and 31 colons, 95 characters in all.
    const QString accepted = QString::fromLatin1(m_other.digest(QCryptographicHash::Sha256).toHex(':').toUpper());
    const QString presented =
        QString::fromLatin1(m_certificate.digest(QCryptographicHash::Sha256).toHex(':').toUpper());
    QVERIFY2(shown.contains(QStringLiteral("Accepted certificate SHA-256 fingerprint: ") + accepted),
             qPrintable(shown));
    QVERIFY2(shown.contains(QStringLiteral("Presented certificate SHA-256 fingerprint: ") + presented),
             qPrintable(shown));
    // Loud, and the two fingerprints side by side on the first tab.
    QVERIFY(!dialog.findChild<QWidget *>(QStringLiteral("changeBanner"))->isHidden());
    QVERIFY(dialog.findChild<QLabel *>(QStringLiteral("changeText"))
                ->text()
                .contains(QStringLiteral("The server's certificate has changed!")));
    QCOMPARE(dialog.findChild<QLabel *>(QStringLiteral("acceptedLabel"))->text(),
             QStringLiteral("Accepted before (SHA-256):"));
    QCOMPARE(dialog.findChild<QLabel *>(QStringLiteral("acceptedValue"))->text(), accepted);
    QCOMPARE(dialog.findChild<QLabel *>(QStringLiteral("sha256Value"))->text(), presented);
    auto *tree = dialog.findChild<QTreeWidget *>(QStringLiteral("errorTree"));
    // When the certificate has changed, the same self-signed error is rated "High" instead of
    // "Medium".
    QCOMPARE(tree->topLevelItem(0)->child(0)->text(0), QStringLiteral("High"));
    // The buttons stay those of the question; Return still trusts nothing.
    QVERIFY(buttonWithText(&dialog, QStringLiteral("Accept &permanently")));
    // Cancel is the default button, so Return rejects the dialog.
    QVERIFY(buttonWithText(&dialog, QStringLiteral("Cancel"))->isDefault());
}

// What a person compares with the administrator's word, on the first tab.
void tst_Dialogs::certificateFirstTab()
{
    ZELConnectionParameters set;
    set.setHost(QStringLiteral("broker.example"));
    set.setPort(8443);
    SSLErrorDialog dialog(nullptr, &set);
    dialog.displayErrors({QSslError(QSslError::SelfSignedCertificate, m_certificate)}, {m_certificate});
    auto *tabs = dialog.findChild<QTabWidget *>(QStringLiteral("tabWidget"));
    QVERIFY(tabs);
    // The summary tab must be the one shown first.
    QCOMPARE(tabs->currentIndex(), 0);
    QWidget *firstTab = tabs->widget(0);
    // A missing or hidden label yields a placeholder naming it, so a failed comparison shows which
    // label was wrong.
    const auto shown = [firstTab](const char *name) {
        auto *label = firstTab->findChild<QLabel *>(QLatin1String(name));
        return label && !label->isHidden() ? label->text() : QStringLiteral("<not shown: %1>").arg(QLatin1String(name));
    };
    // The expected fingerprints come from the openssl tool, a computation independent of the
    // dialog's own.
    const QString sha256 = opensslFingerprint(m_certificate, "sha256");
    const QString sha1 = opensslFingerprint(m_certificate, "sha1");
    QVERIFY(!sha256.isEmpty() && !sha1.isEmpty());
    QCOMPARE(shown("sha256Value"), sha256);
    QCOMPARE(shown("sha1Value"), sha1);
    QCOMPARE(shown("serverValue"), QStringLiteral("broker.example port 8443"));
    const QString commonName = m_certificate.subjectInfo(QSslCertificate::CommonName).value(0);
    QVERIFY(!commonName.isEmpty());
    QVERIFY2(shown("subjectValue").contains(QStringLiteral("CN=") + commonName), qPrintable(shown("subjectValue")));
    // Self-signed: issued by itself.
    QVERIFY2(shown("issuerValue").contains(QStringLiteral("CN=") + commonName), qPrintable(shown("issuerValue")));
    // Dates are compared in local time and in the default locale's long format.
    const QLocale locale;
    QCOMPARE(shown("validFromValue"),
             locale.toString(m_certificate.effectiveDate().toLocalTime(), QLocale::LongFormat));
    QCOMPARE(shown("validUntilValue"), locale.toString(m_certificate.expiryDate().toLocalTime(), QLocale::LongFormat));
    // Nothing was accepted before: no banner, no old fingerprint.
    QVERIFY(firstTab->findChild<QWidget *>(QStringLiteral("changeBanner"))->isHidden());
    QVERIFY(firstTab->findChild<QLabel *>(QStringLiteral("acceptedValue"))->isHidden());
    // The full dump stays on its own tab.
    QCOMPARE(dialog.findChild<QPlainTextEdit *>(QStringLiteral("certDescription"))->toPlainText(),
             m_certificate.toText());
}

void tst_Dialogs::certificateAcceptedForRun_data()
{
    // Accepted "temporarily" for broker.example:8443; then asked about this server.
    QTest::addColumn<QString>("server");
    QTest::addColumn<bool>("sameCertificate");
    QTest::addColumn<int>("answer");
    QTest::newRow("same server, same certificate") << QStringLiteral("broker.example:8443") << true << 1;
    QTest::newRow("host in other case") << QStringLiteral("BROKER.example:8443") << true << 1;
    QTest::newRow("other port") << QStringLiteral("broker.example:9443") << true << 0;
    QTest::newRow("other host") << QStringLiteral("other.example:8443") << true << 0;
    QTest::newRow("other certificate") << QStringLiteral("broker.example:8443") << false << 0;
}

void tst_Dialogs::certificateAcceptedForRun()
{
    QFETCH(QString, server);
    QFETCH(bool, sameCertificate);
    QFETCH(int, answer);
    // Repeated for every row; init() forgets these acceptances between rows.
    acceptCertificateForRun(QStringLiteral("broker.example"), 8443, m_certificate);
    ZELConnectionParameters set;
    set.setHost(server.section(QLatin1Char(':'), 0, 0));
    set.setPort(quint16(server.section(QLatin1Char(':'), 1).toUInt()));
    const QSslCertificate presented = sameCertificate ? m_certificate : m_other;
    SSLErrorDialog dialog(nullptr, &set);
    dialog.displayErrors({QSslError(QSslError::SelfSignedCertificate, presented)}, {presented});
    QCOMPARE(dialog.result(), answer);
    // Kept in memory only: the settings file learns nothing.
    QCOMPARE(QSettings().value(QStringLiteral("SSL/AcceptedCertificates/size"), 0).toInt(), 0);
    // Nor is it a known server whose certificate changed.
    if (answer == 0)
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Certificate problem"));
}

void tst_Dialogs::certificateButtons_data()
{
    // For button rows the key and modifier are 0. Alt+P and Alt+T reach the mnemonics of "Accept
    // &permanently" and "Accept &temporarily".
    QTest::addColumn<QString>("button"); // empty: keys only
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifier");
    QTest::addColumn<int>("answer");
    QTest::newRow("Accept temporarily") << QStringLiteral("Accept &temporarily") << 0 << 0 << 1;
    QTest::newRow("Accept permanently") << QStringLiteral("Accept &permanently") << 0 << 0 << 2;
    QTest::newRow("Cancel") << QStringLiteral("Cancel") << 0 << 0 << 0;
    QTest::newRow("Alt+P") << QString() << int(Qt::Key_P) << int(Qt::AltModifier) << 2;
    QTest::newRow("Alt+T") << QString() << int(Qt::Key_T) << int(Qt::AltModifier) << 1;
    QTest::newRow("Return does not trust") << QString() << int(Qt::Key_Return) << 0 << 0;
    QTest::newRow("Escape") << QString() << int(Qt::Key_Escape) << 0 << 0;
}

void tst_Dialogs::certificateButtons()
{
    QFETCH(QString, button);
    QFETCH(int, key);
    QFETCH(int, modifier);
    QFETCH(int, answer);
    ZELConnectionParameters set;
    SSLErrorDialog dialog(nullptr, &set);
    dialog.displayErrors({QSslError(QSslError::SelfSignedCertificate, m_certificate)}, {m_certificate});
    // -1 marks "finished never emitted"; the later check for result >= 0 proves the signal fired.
    int result = -1;
    // The lambda captures locals by reference. Its connection goes away with the dialog when this
    // function returns.
    connect(&dialog, &QDialog::finished, this, [&result, &dialog] { result = dialog.result(); });
    dialog.open();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // Activating the window gives it a focus widget, which the key rows wait for before sending.
    dialog.activateWindow();
    if (!button.isEmpty()) {
        QPushButton *target = buttonWithText(&dialog, button);
        QVERIFY(target);
        QTest::mouseClick(target, Qt::LeftButton);
    } else {
        QTRY_VERIFY(QApplication::focusWidget());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key(key), Qt::KeyboardModifiers(modifier));
    }
    QTRY_VERIFY(!dialog.isVisible());
    QVERIFY(result >= 0);
    // What the caller reads once the modal run is over.
    QCOMPARE(dialog.result(), answer);
}

void tst_Dialogs::environmentTicksAreAnnounced()
{
    ZELListModel model;
    // Three names, so tick order and list order can differ: EDITOR is ticked before LANG.
    model.setStringList({QStringLiteral("LANG"), QStringLiteral("HOME"), QStringLiteral("EDITOR")});
    QSignalSpy ticks(&model, &ZELListModel::tickChanged);
    const QModelIndex lang = model.index(0);
    const QModelIndex editor = model.index(2);
    QVERIFY(model.flags(lang) & Qt::ItemIsUserCheckable);
    QCOMPARE(model.data(lang, Qt::CheckStateRole).toInt(), int(Qt::Unchecked));

    QVERIFY(model.setData(editor, Qt::Checked, Qt::CheckStateRole));
    QVERIFY(model.setData(lang, Qt::Checked, Qt::CheckStateRole));
    QCOMPARE(model.data(editor, Qt::CheckStateRole).toInt(), int(Qt::Checked));
    // tickedNames follows list order, not tick order, so LANG comes before EDITOR.
    QCOMPARE(model.tickedNames(), (QStringList{QStringLiteral("LANG"), QStringLiteral("EDITOR")}));
    QVERIFY(model.setData(lang, Qt::Unchecked, Qt::CheckStateRole));
    QCOMPARE(model.tickedNames(), QStringList{QStringLiteral("EDITOR")});
    // One tickChanged per setData on the check role, carrying the name and the new tick in call
    // order: EDITOR on, LANG on, LANG off.
    const QList<QList<QVariant>> expected{
        {QStringLiteral("EDITOR"), true}, {QStringLiteral("LANG"), true}, {QStringLiteral("LANG"), false}};
    QCOMPARE(QList<QList<QVariant>>(ticks), expected);

    // Restored ticks: only names the list shows, and not announced as the user's.
    model.setTickedNames({QStringLiteral("HOME"), QStringLiteral("NOT_HERE")});
    QCOMPARE(model.tickedNames(), QStringList{QStringLiteral("HOME")});
    QCOMPARE(model.data(model.index(1), Qt::CheckStateRole).toInt(), int(Qt::Checked));
    QCOMPARE(model.data(editor, Qt::CheckStateRole).toInt(), int(Qt::Unchecked));
    QCOMPARE(ticks.count(), 3);
}

void tst_Dialogs::environmentModelRefusesOtherRoles()
{
    // This constructor takes the string list directly; setStringList is not needed.
    ZELListModel model({QStringLiteral("LANG")});
    // Only the check role on a valid index is accepted. An edit to the display text is refused and
    // leaves "LANG" in place.
    QVERIFY(!model.setData(model.index(0), QStringLiteral("X"), Qt::EditRole));
    QCOMPARE(model.data(model.index(0), Qt::DisplayRole).toString(), QStringLiteral("LANG"));
    // An invalid index is refused for writing and gives an invalid QVariant when read.
    QVERIFY(!model.setData(QModelIndex(), Qt::Checked, Qt::CheckStateRole));
    QVERIFY(!model.data(QModelIndex(), Qt::CheckStateRole).isValid());
}

// Builds the application object the widget tests need and runs every private slot in declaration
// order.
QTEST_MAIN(tst_Dialogs)
#include "tst_dialogs.moc"
