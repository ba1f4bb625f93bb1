/*
 * Checks NXErrorCommandData: its empty defaults, how setTypeFromQString turns a type word into a
 * number, and that isComplete needs both a message and a type.
 */
#include "nxerrorcommanddata.h"

#include <QtTest>

class TestNXErrorCommandData : public QObject
{
    Q_OBJECT

private slots:
    void startsEmpty()
    {
        const NXErrorCommandData data;
        QVERIFY(data.caption.isEmpty());
        QVERIFY(data.message.isEmpty());
        QVERIFY(data.window.isEmpty());
        QVERIFY(data.display.isEmpty());
        QCOMPARE(data.local, false);
        QCOMPARE(data.parent, 0);
        QCOMPARE(data.type, 0);
        QVERIFY(!data.isComplete());
    }

    // Words match after trimming blanks and ignoring case, as the "  YesNo " and "PANIC" rows
    // show. The accepted words map to 1 through 7 in this order. Refused text returns false and
    // leaves the default 0.
    void typeFromText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<int>("type");
        QTest::newRow("ok") << "ok" << true << 1;
        QTest::newRow("error") << "error" << true << 2;
        QTest::newRow("yesno with blanks, mixed case") << "  YesNo " << true << 3;
        QTest::newRow("yesnosuspend") << "yesnosuspend" << true << 4;
        QTest::newRow("panic") << "PANIC" << true << 5;
        QTest::newRow("pulldown") << "pulldown" << true << 6;
        QTest::newRow("quit") << "quit" << true << 7;
        QTest::newRow("unknown keeps type") << "maybe" << false << 0;
        QTest::newRow("empty keeps type") << "" << false << 0;
    }

    void typeFromText()
    {
        QFETCH(QString, text);
        QFETCH(bool, accepted);
        QFETCH(int, type);
        NXErrorCommandData data;
        QCOMPARE(data.setTypeFromQString(text), accepted);
        QCOMPARE(data.type, type);
    }

    // A refused word does not reset a type set earlier, so the 7 from "quit" survives "nonsense".
    void refusedTextLeavesEarlierType()
    {
        NXErrorCommandData data;
        QVERIFY(data.setTypeFromQString(QStringLiteral("quit")));
        QVERIFY(!data.setTypeFromQString(QStringLiteral("nonsense")));
        QCOMPARE(data.type, 7);
    }

    // Neither part is enough alone: a message without a type, or a type after the message is
    // cleared, both report incomplete.
    void completeNeedsMessageAndType()
    {
        NXErrorCommandData data;
        data.message = QStringLiteral("Session suspended");
        QVERIFY(!data.isComplete());
        data.setTypeFromQString(QStringLiteral("ok"));
        QVERIFY(data.isComplete());
        data.message.clear();
        QVERIFY(!data.isComplete());
    }
};

QTEST_GUILESS_MAIN(TestNXErrorCommandData)
#include "tst_nxerrorcommanddata.moc"
