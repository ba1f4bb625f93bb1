// The front end's password question for a broker that is not the saved one: what the person sees
// before typing (the user, host and port), that the typing is not shown, and what comes back.
#include "widgetfrontend.h"

#include <QApplication>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QTimer>

class tst_WidgetFrontEnd : public QObject
{
    Q_OBJECT

private slots:
    void passwordAskedWithHostAndPort_data();
    void passwordAskedWithHostAndPort();
};

void tst_WidgetFrontEnd::passwordAskedWithHostAndPort_data()
{
    QTest::addColumn<bool>("accept");
    QTest::addColumn<QString>("expected");
    QTest::newRow("typed and confirmed") << true << QStringLiteral("typed pass");
    QTest::newRow("cancelled") << false << QString();
}

void tst_WidgetFrontEnd::passwordAskedWithHostAndPort()
{
    QFETCH(bool, accept);
    QString shown;
    QLineEdit::EchoMode echo = QLineEdit::Normal;
    bool answered = false;
    // The question is modal: answer it from the event loop it runs.
    QTimer timer;
    timer.setInterval(10);
    connect(&timer, &QTimer::timeout, this, [&] {
        auto *dialog = qobject_cast<QInputDialog *>(QApplication::activeModalWidget());
        if (!dialog || answered)
            return;
        answered = true;
        shown = dialog->findChild<QLabel *>()->text();
        auto *field = dialog->findChild<QLineEdit *>();
        echo = field->echoMode();
        QTest::keyClicks(field, QStringLiteral("typed pass"));
        if (accept)
            dialog->accept();
        else
            dialog->reject();
    });
    timer.start();

    WidgetFrontEnd frontEnd;
    const QString password = frontEnd.askPassword(QStringLiteral("alice"), QStringLiteral("evil.example"), 9443);
    QVERIFY(answered);
    QCOMPARE(shown,
             QStringLiteral("A web link asks you to log in at evil.example:9443, which is not your saved server.\n"
                            "Password for alice at evil.example:9443"));
    QCOMPARE(echo, QLineEdit::Password);
    QTEST(password, "expected");
    QCOMPARE(password.isNull(), !accept);
}

QTEST_MAIN(tst_WidgetFrontEnd)
#include "tst_widgetfrontend.moc"
