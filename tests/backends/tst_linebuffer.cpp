/*
 * Checks LineBuffer, which takes raw byte chunks through add and hands out complete, decoded text
 * lines through hasLine and getLine, in the order they arrived.
 */
#include "backends/linebuffer.h"

#include <QtTest>

class TestLineBuffer : public QObject
{
    Q_OBJECT
private slots:
    void lines_data();
    void lines();
    void emptyQueueGivesEmptyString();
};

void TestLineBuffer::lines_data()
{
    QTest::addColumn<QList<QByteArray>>("chunks");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("crlf in one chunk") << QList<QByteArray>{"a\r\nb\n"} << QStringList{"a", "b"};
    // A CR at the end of one chunk already ends a line, so the LF that opens the next chunk yields
    // an extra empty line.
    QTest::newRow("crlf split between chunks") << QList<QByteArray>{"a\r", "\nb\n"} << QStringList{"a", "", "b"};
    QTest::newRow("no separator yet") << QList<QByteArray>{"abc"} << QStringList{};
    QTest::newRow("tail completed later") << QList<QByteArray>{"ab", "c", "\n"} << QStringList{"abc"};
    // Within one chunk, a run of separators ends only one line, yet a separator at the very start
    // still yields an empty line.
    QTest::newRow("blank lines collapse") << QList<QByteArray>{"a\n\n\r\nb\n"} << QStringList{"a", "b"};
    QTest::newRow("leading separator") << QList<QByteArray>{"\na\n"} << QStringList{"", "a"};
    QTest::newRow("cr only") << QList<QByteArray>{"one\rtwo\r"} << QStringList{"one", "two"};
    QTest::newRow("decoding stops at nul") << QList<QByteArray>{QByteArray("ab\0cd\n", 6)} << QStringList{"ab"};
    // The last character's two bytes arrive in different chunks, and the expected line shows it
    // decoded whole.
    QTest::newRow("utf-8") << QList<QByteArray>{"gr\xc3\xbc\xc3", "\x9f\n"} << QStringList{QStringLiteral("grüß")};
}

void TestLineBuffer::lines()
{
    QFETCH(QList<QByteArray>, chunks);
    QFETCH(QStringList, expected);

    LineBuffer buffer;
    for (const QByteArray &chunk : chunks)
        buffer.add(chunk);
    QStringList lines;
    while (buffer.hasLine())
        lines << buffer.getLine();
    QCOMPARE(lines, expected);
}

void TestLineBuffer::emptyQueueGivesEmptyString()
{
    LineBuffer buffer;
    QVERIFY(!buffer.hasLine());
    QCOMPARE(buffer.getLine(), QString());
    // An unterminated tail stays pending: no line is reported, and getLine still returns a null
    // QString.
    buffer.add("pending");
    QVERIFY(!buffer.hasLine());
    QCOMPARE(buffer.getLine(), QString());
}

QTEST_GUILESS_MAIN(TestLineBuffer)
#include "tst_linebuffer.moc"
