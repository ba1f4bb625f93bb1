#include "commandlineparser.h"
#include "commands/connecttovmcommand.h"
#include "displaypolicy.h"
#include "programlog.h"
#include "widgetfrontend.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <QtTest>

class TestStartup : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();

    void maskCommandLine_data();
    void maskCommandLine();
    void sessionDisplayPolicy_data();
    void sessionDisplayPolicy();
    void xquartzMissingAsksTheUser();
    void xquartzPresent();
    void nxDialogDisplay();

private:
    QByteArray m_savedDisplay = qgetenv("DISPLAY");
};

void TestStartup::cleanup()
{
    qputenv("DISPLAY", m_savedDisplay);
}

void TestStartup::maskCommandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("masked");

    QTest::newRow("program name kept") << QStringList{"/usr/bin/ZEL_Client"} << QStringList{"/usr/bin/ZEL_Client"};
    QTest::newRow("password option, next argument")
        << QStringList{"ZEL_Client", "--password", "pw", "--host", "h"}
        << QStringList{"ZEL_Client", "--password", "********", "--host", "h"};
    QTest::newRow("any letter case, first = only")
        << QStringList{"ZEL_Client", "-PassWord=a=b"} << QStringList{"ZEL_Client", "-PassWord=********"};
    QTest::newRow("password as the last argument")
        << QStringList{"ZEL_Client", "--password"} << QStringList{"ZEL_Client", "--password"};
    QTest::newRow("-p") << QStringList{"ZEL_Client", "-p", "pw"} << QStringList{"ZEL_Client", "-p", "********"};
    QTest::newRow("token and second factor")
        << QStringList{"ZEL_Client", "--token", "t", "--second-factor", "123", "-token=t2"}
        << QStringList{"ZEL_Client", "--token", "********", "--second-factor", "********", "-token=********"};
    QTest::newRow("proxy password, next argument and after =")
        << QStringList{"ZEL_Client", "--proxy", "http://bob:pw@proxy:3128", "-proxy=socks5h://bob:p@w@s"}
        << QStringList{"ZEL_Client", "--proxy", "http://bob:********@proxy:3128", "-proxy=socks5h://bob:********@s"};
    QTest::newRow("proxy without password kept")
        << QStringList{"ZEL_Client", "--proxy", "http://proxy:3128", "--proxy", "direct"}
        << QStringList{"ZEL_Client", "--proxy", "http://proxy:3128", "--proxy", "direct"};
    QTest::newRow("similar option names kept") << QStringList{"ZEL_Client", "--tokens", "x", "token", "y"}
                                               << QStringList{"ZEL_Client", "--tokens", "x", "token", "y"};
    QTest::newRow("URI user and password") << QStringList{"ZEL_Client", "zelclient://alice:pw@h:8443/"}
                                           << QStringList{"ZEL_Client", "zelclient://alice:********@h:8443/"};
    QTest::newRow("URI password holding @") << QStringList{"ZEL_Client", "zelclient://alice:p@s@s@h:8443/?vm_id=1"}
                                            << QStringList{"ZEL_Client", "zelclient://alice:********@h:8443/?vm_id=1"};
    QTest::newRow("URI password holding / and @") << QStringList{"ZEL_Client", "zelclient://alice:p/s@s@h/vm_id=1"}
                                                  << QStringList{"ZEL_Client", "zelclient://alice:********@h/vm_id=1"};
    QTest::newRow("URI @ in the path kept")
        << QStringList{"ZEL_Client", "zelclient://u:p@h/shared_folders=/x@y"}
        << QStringList{"ZEL_Client", "zelclient://u:********@h/shared_folders=/x@y"};
    QTest::newRow("URI password without user")
        << QStringList{"ZEL_Client", "zelclient://:pw@h"} << QStringList{"ZEL_Client", "zelclient://:********@h"};
    QTest::newRow("URI user only") << QStringList{"ZEL_Client", "zelclient://alice@h/?vm_id=1"}
                                   << QStringList{"ZEL_Client", "zelclient://alice@h/?vm_id=1"};
    QTest::newRow("URI token in any letter case, items kept")
        << QStringList{"ZEL_Client", "ZelClient://h?a=1&Token=t&flag&b="}
        << QStringList{"ZEL_Client", "zelclient://h?a=1&Token=********&flag&b="};
    QTest::newRow("URI items in the path")
        << QStringList{"ZEL_Client", "zelclient://u:p@h/token=t&second_factor=1?vm_id=2"}
        << QStringList{"ZEL_Client", "zelclient://u:********@h/token=********&second_factor=********?vm_id=2"};
    QTest::newRow("URI items in the path after an @ in the path")
        << QStringList{"ZEL_Client", "zelclient://h/vm_id=1&shared_folders=/home/me@work&token=t"}
        << QStringList{"ZEL_Client", "zelclient://h/vm_id=1&shared_folders=/home/me@work&token=********"};
    QTest::newRow("URI user, then items in the path after an @ in the path")
        << QStringList{"ZEL_Client", "zelclient://u@h/note=a@b&second_factor=9"}
        << QStringList{"ZEL_Client", "zelclient://u@h/note=a@b&second_factor=********"};
    QTest::newRow("URI read as an empty host, a path and a token item")
        << QStringList{"ZEL_Client", "zelclient://:/x@&token=t"}
        << QStringList{"ZEL_Client", "zelclient://:********@&token=********"};
    QTest::newRow("URI holding the word password") << QStringList{"ZEL_Client", "zelclient://h?vm_id=1&password=pw"}
                                                   << QStringList{"ZEL_Client", "zelclient://h?vm_id=********"};
}

void TestStartup::maskCommandLine()
{
    QFETCH(QStringList, arguments);
    QTEST(ProgramLog::maskCommandLine(arguments), "masked");
}

void TestStartup::sessionDisplayPolicy_data()
{
    QTest::addColumn<QByteArray>("display");
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("stop");

    for (int code = 1; code <= 11; ++code) {
        if (code != ConnectToVmCommand::description().code())
            QTest::addRow("code %d without display", code) << QByteArray() << code << false;
    }
    QTest::newRow("window without display") << QByteArray() << 0 << true;
    QTest::newRow("unknown code opens the window") << QByteArray() << 42 << true;
    QTest::newRow("connection without display") << QByteArray() << 6 << true;
    QTest::newRow("window with display") << QByteArray(":4") << 0 << false;
    QTest::newRow("connection with display") << QByteArray("localhost:10.0") << 6 << false;
}

void TestStartup::sessionDisplayPolicy()
{
    QFETCH(QByteArray, display);
    QFETCH(int, code);
    QFETCH(bool, stop);
    qputenv("DISPLAY", display);
    int status = -1;
    QCOMPARE(DisplayPolicy(XServerProfile::linuxSession()).checkMacXQuartz(code, &status), stop);
    QCOMPARE(status, stop ? 1 : -1);
}

void TestStartup::xquartzMissingAsksTheUser()
{
    qputenv("DISPLAY", "");
    QString title;
    QString text;
    QTimer answer;
    connect(&answer, &QTimer::timeout, this, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        title = box->windowTitle();
        text = box->text();
        box->button(QMessageBox::Cancel)->click();
    });
    answer.start(20);

    int status = -1;
    DisplayPolicy policy(XServerProfile::macOS());
    WidgetFrontEnd frontEnd;
    policy.setFrontEnd(&frontEnd);
    // Even --version needs XQuartz on this profile.
    QVERIFY(policy.checkMacXQuartz(CommandLineParser::VersionCommand, &status));
    QCOMPARE(status, 1);
    QCOMPARE(title, QStringLiteral("ZEL Client"));
    QCOMPARE(text,
             QStringLiteral("ZEL Client requires XQuartz for its functionality.\nClick Ok to go to the XQuartz "
                            "website to download it."));
}

void TestStartup::xquartzPresent()
{
    qputenv("DISPLAY", ":0");
    int status = -1;
    QVERIFY(!DisplayPolicy(XServerProfile::macOS()).checkMacXQuartz(CommandLineParser::NoCommand, &status));
    QCOMPARE(status, -1);
}

void TestStartup::nxDialogDisplay()
{
    int status = -1;
    qputenv("DISPLAY", "");
    QVERIFY(DisplayPolicy(XServerProfile::linuxSession()).checkDisplayForNxDialog(&status));
    QCOMPARE(status, 1);
    status = -1;
    QVERIFY(!DisplayPolicy(XServerProfile::macOS()).checkDisplayForNxDialog(&status)); // its XQuartz check comes later
    qputenv("DISPLAY", ":3");
    QVERIFY(!DisplayPolicy(XServerProfile::linuxSession()).checkDisplayForNxDialog(&status));
    QCOMPARE(status, -1);
}

QTEST_MAIN(TestStartup)
#include "tst_startup.moc"
