// The NX dialog mode: the box nxproxy asks for, and the signal its answer sends to the asking process.
#include "../gui/guitesthelpers.h"
#include "nxerrordialog.h"
#include "temphome.h"

#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace GuiTest;

namespace {

// A stand-in for the NX agent: a real process that says which signal reached it, then ends.
const QString kAgentScript = QStringLiteral(
    "trap 'echo HUP; exit 0' HUP; trap 'echo TERM; exit 0' TERM; echo ready; while :; do sleep 5 & wait $!; done");

} // namespace

class tst_NxDialog : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void buttonsAndSignals_data();
    void buttonsAndSignals();

private:
    std::unique_ptr<TempHome> m_home;
};

void tst_NxDialog::initTestCase()
{
    m_home = std::make_unique<TempHome>();
    QVERIFY(m_home->isValid());
}

void tst_NxDialog::buttonsAndSignals_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QStringList>("buttons"); // the box's buttons, in any order
    QTest::addColumn<int>("icon");
    QTest::addColumn<QString>("press");
    QTest::addColumn<bool>("withParent");
    QTest::addColumn<QByteArray>("agentHears"); // empty: nothing
    const QStringList ok{QStringLiteral("OK")};
    QTest::newRow("ok") << "ok" << ok << int(QMessageBox::Information) << "OK" << true << QByteArray("TERM");
    QTest::newRow("error") << "error" << ok << int(QMessageBox::Warning) << "OK" << true << QByteArray("TERM");
    QTest::newRow("panic") << "panic" << ok << int(QMessageBox::Critical) << "OK" << true << QByteArray("TERM");
    QTest::newRow("quit") << "quit" << ok << int(QMessageBox::Question) << "OK" << true << QByteArray("TERM");
    QTest::newRow("yesno yes") << " YesNo " << QStringList{"&Yes", "&No"} << int(QMessageBox::Question) << "&Yes"
                               << true << QByteArray("TERM");
    QTest::newRow("yesno no") << "yesno" << QStringList{"&Yes", "&No"} << int(QMessageBox::Question) << "&No" << true
                              << QByteArray();
    const QStringList three{"&Yes", "&No", "Suspend"};
    QTest::newRow("suspend") << "yesnosuspend" << three << int(QMessageBox::Question) << "Suspend" << true
                             << QByteArray("HUP");
    QTest::newRow("suspend yes") << "yesnosuspend" << three << int(QMessageBox::Question) << "&Yes" << true
                                 << QByteArray("TERM");
    QTest::newRow("suspend no") << "yesnosuspend" << three << int(QMessageBox::Question) << "&No" << true
                                << QByteArray();
    QTest::newRow("no parent") << "ok" << ok << int(QMessageBox::Information) << "OK" << false << QByteArray();
}

void tst_NxDialog::buttonsAndSignals()
{
    QFETCH(QString, type);
    QFETCH(QStringList, buttons);
    QFETCH(int, icon);
    QFETCH(QString, press);
    QFETCH(bool, withParent);
    QFETCH(QByteArray, agentHears);

    QProcess agent;
    agent.start(QStringLiteral("sh"), {QStringLiteral("-c"), kAgentScript});
    QVERIFY(agent.waitForStarted(30000));
    QVERIFY(agent.canReadLine() || agent.waitForReadyRead(30000));
    QCOMPARE(agent.readLine().trimmed(), QByteArray("ready"));

    NXErrorCommandData data;
    QVERIFY(data.setTypeFromQString(type));
    data.caption = QStringLiteral("NX caption");
    data.message = QStringLiteral("The session asks something.");
    data.parent = withParent ? int(agent.processId()) : 0;
    QVERIFY(data.isComplete());

    QStringList seenButtons;
    QString seenTitle;
    QString seenText;
    int seenIcon = -1;
    DialogAnswerer<QMessageBox> answerer([&](QMessageBox *box) {
        seenTitle = box->windowTitle();
        seenText = box->text();
        seenIcon = int(box->icon());
        for (QAbstractButton *button : box->buttons())
            seenButtons << button->text();
        QTest::mouseClick(buttonWithText(box, press), Qt::LeftButton);
    });
    if (!withParent)
        QTest::ignoreMessage(QtWarningMsg, "Can't execute action without a PID");
    QMap<QMessageBox::StandardButton, Action> actions;
    showNxDialog(data, actions);

    QCOMPARE(answerer.shown, 1);
    QCOMPARE(seenTitle, QStringLiteral("NX caption"));
    QCOMPARE(seenText, QStringLiteral("The session asks something."));
    QCOMPARE(seenIcon, icon);
    seenButtons.sort();
    buttons.sort();
    QCOMPARE(seenButtons, buttons);

    if (agentHears.isEmpty()) {
        QCOMPARE(agent.state(), QProcess::Running);
        QVERIFY(agent.bytesAvailable() == 0);
        agent.kill();
        agent.waitForFinished(10000);
    } else {
        QSignalSpy finished(&agent, &QProcess::finished);
        QVERIFY(agent.state() == QProcess::NotRunning || finished.wait(30000));
        QCOMPARE(agent.readAll().trimmed(), agentHears);
    }
}

QTEST_MAIN(tst_NxDialog)
#include "tst_nxdialog.moc"
