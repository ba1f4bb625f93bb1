// The HTTP answer parser over plain bytes: every answer whole, cut into small pieces and byte by
// byte, with what the parser took, what it left for the caller, and each fault with its text.
#include "http/httpresponseparser.h"

#include "temphome.h"

#include <QLoggingCategory>
#include <QTest>

namespace {

enum Option { Upgrade = 1, Head = 2, SmallLimit = 4 };
constexpr qint64 smallLimit = 10;

struct Run
{
    QByteArray rest; // the bytes the parser left to its caller
    QByteArray body;
    QList<qsizetype> interimEnds; // where each interim answer was reported, counted from the start
};

// Feeds `bytes` in pieces of `piece` bytes (all at once when 0), each piece again from where the
// parser stopped, as a driver does, until the parser takes no more.
Run feedInPieces(HttpResponseParser &parser, const QByteArray &bytes, int piece)
{
    Run run;
    const int step = piece > 0 ? piece : qMax(1, bytes.size());
    qsizetype consumed = 0;
    for (int offset = 0; offset < bytes.size() && consumed == offset; offset += step) {
        const int size = qMin(step, bytes.size() - offset);
        qsizetype at = 0;
        while (at < size) {
            const int interims = parser.interimAnswers();
            const qsizetype used = parser.feed(bytes.constData() + offset + at, size - at);
            at += used;
            consumed += used;
            if (parser.interimAnswers() != interims)
                run.interimEnds << consumed;
            if (used == 0)
                break;
        }
        run.body += parser.takeBody();
    }
    run.rest = bytes.mid(int(consumed));
    return run;
}

QByteArray headerText(const QList<QPair<QByteArray, QByteArray>> &headers)
{
    QByteArray text;
    for (const auto &header : headers)
        text += header.first + ": " + header.second + '\n';
    return text;
}

} // namespace

class tst_HttpResponseParser : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void answer_data();
    void answer();
    void failure_data();
    void failure();
    void interimAnswersOneAtATime();
    void nothingTakenAfterAnEnd_data();
    void nothingTakenAfterAnEnd();
    void readHints();

private:
    TempHome m_home;
};

void tst_HttpResponseParser::initTestCase()
{
    QVERIFY(m_home.isValid());
    // Thousands of header lines per row; their debug lines would bury the report.
    QLoggingCategory::setFilterRules(QStringLiteral("zel.broker.debug=false"));
}

void tst_HttpResponseParser::answer_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("options");
    QTest::addColumn<bool>("eof"); // the connection closes after the bytes
    QTest::addColumn<int>("piece"); // 0: all at once
    QTest::addColumn<int>("state");
    QTest::addColumn<int>("status"); // -1: no status line read
    QTest::addColumn<QByteArray>("reason");
    QTest::addColumn<QByteArray>("headers"); // "name: value" lines, in order
    QTest::addColumn<int>("interims");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("rest");

    const auto add = [](const char *name, const QByteArray &bytes, int options, bool eof,
                        HttpResponseParser::State state, int status, const QByteArray &reason,
                        const QByteArray &headers, int interims, const QByteArray &body, const QByteArray &rest) {
        for (int piece : {0, 1, 7}) {
            const QByteArray tag = QByteArray(name) + (piece ? ", pieces of " + QByteArray::number(piece) : ", whole");
            QTest::newRow(tag.constData()) << bytes << options << eof << piece << int(state) << status << reason
                                           << headers << interims << body << rest;
        }
    };
    using P = HttpResponseParser;
    const QByteArray ok = "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world";
    add("length", ok, 0, false, P::Complete, 200, "OK", "Content-Length: 11\n", 0, "hello world", "");
    add("bytes beyond the length stay", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 204", 0, false,
        P::Complete, 200, "OK", "Content-Length: 2\n", 0, "ok", "HTTP/1.1 204");
    add("101 leaves the tunnel's bytes",
        "HTTP/1.1 101 Switching Protocols\r\nX-ZEL-Slave-Key: abc\r\n\r\nTUNNEL\r\n\r\nHTTP/1.1 200 OK\r\n", Upgrade,
        false, P::Switched, 101, "Switching", "X-ZEL-Slave-Key: abc\n", 0, "", "TUNNEL\r\n\r\nHTTP/1.1 200 OK\r\n");
    add("102 twice then 101",
        "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"
        "HTTP/1.1 101 Switching Protocols\r\n\r\n\x16\x03\x01",
        Upgrade, false, P::Switched, 101, "Switching", "", 2, "", "\x16\x03\x01");
    add("status line with a bare line feed", "HTTP/1.1 101 Switching Protocols\n\r\nrest", Upgrade, false, P::Switched,
        101, "Switching", "", 0, "", "rest");
    add("102 then chunked with extensions and trailers",
        "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\nhello\r\n6;ext=\"a b\"\r\n world\r\n0\r\nX-Trailer: t\r\n\r\nNEXT",
        0, false, P::Complete, 200, "OK", "Transfer-Encoding: chunked\n", 1, "hello world", "NEXT");
    add("chunked, capitals, leading zeros and blanks",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding:  Chunked \r\n\r\n0005 \r\nhello\r\n0000000000000000006\r\n "
        "world\r\n00\r\n\r\n",
        0, false, P::Complete, 200, "OK", "Transfer-Encoding: Chunked\n", 0, "hello world", "");
    add("chunked, bare line feeds",
        "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n4\ngone\n0\nX-T: 1\n\n", 0, false, P::Complete,
        404, "Not", "Transfer-Encoding: chunked\n", 0, "gone", "");
    add("until the connection closes", "HTTP/1.1 200 OK\r\nX-Test:  a b \r\n\r\nI am alive!", 0, true, P::Complete, 200,
        "OK", "X-Test: a b\n", 0, "I am alive!", "");
    add("until the connection closes, still open", "HTTP/1.1 200 OK\r\n\r\nI am", 0, false, P::Body, 200, "OK", "", 0,
        "I am", "");
    add("HEAD with a length", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nNEXT", Head, false, P::Complete, 200, "OK",
        "Content-Length: 11\n", 0, "", "NEXT");
    add("204", "HTTP/1.1 204 No Content\r\n\r\nNEXT", 0, false, P::Complete, 204, "No", "", 0, "", "NEXT");
    add("empty body", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\nNEXT", 0, true, P::Complete, 200, "OK",
        "Content-Length: 0\n", 0, "", "NEXT");
    add("headers of interim answers come first",
        "HTTP/1.1 102 Processing\r\nX-A: 1\r\n\r\nHTTP/1.1 200 OK\r\nX-A: 2\r\ncontent-length: 1\r\n\r\nx", 0, false,
        P::Complete, 200, "OK", "X-A: 1\nX-A: 2\ncontent-length: 1\n", 1, "x", "");
    add("framing of an interim answer does not carry over",
        "HTTP/1.1 102 Processing\r\nContent-Length: 5\r\n\r\nHTTP/1.1 200 OK\r\n\r\nabcdefg", 0, true, P::Complete, 200,
        "OK", "Content-Length: 5\n", 1, "abcdefg", "");
    add("cut inside a header", "HTTP/1.1 200 OK\r\nX-A", 0, true, P::Headers, 200, "OK", "", 0, "", "");
    add("body of announced length cut short", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab", 0, true, P::Body, 200,
        "OK", "Content-Length: 5\n", 0, "ab", "");
    add("body exactly at the limit", "HTTP/1.1 200 OK\r\n\r\n0123456789", SmallLimit, true, P::Complete, 200, "OK", "",
        0, "0123456789", "");
}

void tst_HttpResponseParser::answer()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, options);
    QFETCH(bool, eof);
    QFETCH(int, piece);

    HttpResponseParser parser;
    parser.setUpgradeRequested(options & Upgrade);
    parser.setHeadRequest(options & Head);
    if (options & SmallLimit)
        parser.setMaximumBodySize(smallLimit);
    Run run = feedInPieces(parser, bytes, piece);
    if (eof)
        parser.finishAtEof();
    run.body += parser.takeBody();

    QTEST(int(parser.state()), "state");
    QFETCH(int, status);
    QCOMPARE(parser.hasStatus() ? parser.statusCode() : -1, status);
    QTEST(parser.reasonPhrase(), "reason");
    QTEST(headerText(parser.headers()), "headers");
    QTEST(parser.interimAnswers(), "interims");
    QTEST(run.interimEnds.size(), "interims");
    QTEST(run.body, "body");
    QCOMPARE(parser.bodySize(), qint64(run.body.size()));
    QTEST(run.rest, "rest");
    QCOMPARE(parser.failure(), HttpResponseParser::NoFailure);
    QCOMPARE(parser.errorText(), QString());
}

void tst_HttpResponseParser::failure_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("options");
    QTest::addColumn<bool>("eof");
    QTest::addColumn<int>("piece");
    QTest::addColumn<int>("failure");
    QTest::addColumn<QString>("text");

    const auto add = [](const char *name, const QByteArray &bytes, int options, bool eof,
                        HttpResponseParser::Failure failure, const char *text) {
        // Byte by byte only where the input is short: the outcome is the same, only slower.
        const QList<int> pieces = bytes.size() < 100000 ? QList<int>{0, 1, 7} : QList<int>{0, 4096};
        for (int piece : pieces) {
            const QByteArray tag = QByteArray(name) + (piece ? ", pieces of " + QByteArray::number(piece) : ", whole");
            QTest::newRow(tag.constData())
                << bytes << options << eof << piece << int(failure) << QString::fromUtf8(text);
        }
    };
    using P = HttpResponseParser;
    const QByteArray chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    add("HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", 0, false, P::MalformedStatus,
        "no HTTP/1.1 status line");
    add("status line too short", "HTTP/1.1 200\r\n\r\n", 0, false, P::MalformedStatus, "no HTTP/1.1 status line");
    add("garbage", "\x16\x03\x01 garbage\n\n", 0, false, P::MalformedStatus, "no HTTP/1.1 status line");
    add("endless status line", QByteArray(70000, 'H'), 0, false, P::MalformedStatus, "no HTTP/1.1 status line");
    add("header without colon", "HTTP/1.1 200 OK\r\nBroken header\r\n\r\n", 0, false, P::MalformedHeader,
        "Malformed HTTP header");
    add("header with an empty name", "HTTP/1.1 200 OK\r\n: x\r\n\r\n", 0, false, P::MalformedHeader,
        "Malformed HTTP header");
    add("bare line feed is no end of the headers", "HTTP/1.1 200 OK\r\n\n", 0, false, P::MalformedHeader,
        "Malformed HTTP header");
    add("endless header line", "HTTP/1.1 200 OK\r\nX-Big: " + QByteArray(70000, 'a'), 0, false, P::MalformedHeader,
        "Malformed HTTP header");
    add("header line too long", "HTTP/1.1 200 OK\r\nX-Big: " + QByteArray(70000, 'a') + "\r\n\r\n", 0, false,
        P::MalformedHeader, "Malformed HTTP header");
    QByteArray many = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i <= HttpResponseParser::maximumHeaderCount; ++i)
        many += "X-" + QByteArray::number(i) + ": v\r\n";
    add("too many headers", many, 0, false, P::MalformedHeader, "Malformed HTTP header");
    QByteArray large = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 20; ++i)
        large += "X-" + QByteArray::number(i) + ": " + QByteArray(60000, 'v') + "\r\n";
    add("header block over its limit", large, 0, false, P::MalformedHeader, "Malformed HTTP header");
    add("Content-Length with letters", "HTTP/1.1 200 OK\r\nContent-Length: 1a\r\n\r\nx", 0, false, P::BadContentLength,
        "malformed Content-Length");
    add("Content-Length with a sign", "HTTP/1.1 200 OK\r\nContent-Length: +1\r\n\r\nx", 0, false, P::BadContentLength,
        "malformed Content-Length");
    add("two Content-Lengths that disagree", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\ncontent-length: 2\r\n\r\nxx", 0,
        false, P::BadContentLength, "conflicting Content-Length headers");
    add("announced body over the limit", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n", SmallLimit, false,
        P::BodyTooLarge, "answer larger than 10 bytes");
    add("body without length over the limit", "HTTP/1.1 200 OK\r\n\r\n01234567890", SmallLimit, false, P::BodyTooLarge,
        "answer larger than 10 bytes");
    add("chunks adding up over the limit", chunked + "6\r\nhello \r\n6\r\nworld!\r\n", SmallLimit, false,
        P::BodyTooLarge, "answer larger than 10 bytes");
    add("101 without asking", "HTTP/1.1 101 Switching Protocols\r\n\r\nTUNNEL", 0, false, P::UnexpectedUpgrade,
        "protocol switch that was not asked for");
    QByteArray interims;
    for (int i = 0; i <= HttpResponseParser::maximumInterimAnswers; ++i)
        interims += "HTTP/1.1 102 Processing\r\n\r\n";
    add("interim answers without end", interims, Upgrade, false, P::TooManyInterimAnswers,
        "more than 1000 interim answers");
    add("gzip", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nxx", 0, false, P::BadTransferEncoding,
        "unsupported Transfer-Encoding \"gzip\"");
    add("gzip and chunked in two fields",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nxx\r\n0\r\n\r\n", 0,
        false, P::BadTransferEncoding, "unsupported Transfer-Encoding \"gzip,chunked\"");
    add("Transfer-Encoding with Content-Length",
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 0, false,
        P::BadTransferEncoding, "Transfer-Encoding together with Content-Length");
    add("chunk size not hexadecimal", chunked + "zz\r\nxx\r\n", 0, false, P::MalformedChunk,
        "malformed chunk size line");
    add("chunk size overflowing", chunked + "10000000000000000\r\n", 0, false, P::MalformedChunk,
        "malformed chunk size line");
    add("endless chunk size line", chunked + "5;" + QByteArray(5000, 'e'), 0, false, P::MalformedChunk,
        "chunk size line longer than 4096 bytes");
    add("chunk longer than announced", chunked + "3\r\nhello\r\n0\r\n\r\n", 0, false, P::MalformedChunk,
        "chunk not followed by a line end");
    add("endless trailer line", chunked + "0\r\nX-T: " + QByteArray(70000, 't'), 0, false, P::MalformedChunk,
        "trailer section too long");
    add("chunked body cut by the connection's end", chunked + "5\r\nhel", 0, true, P::MalformedChunk,
        "connection closed before the last chunk");
}

void tst_HttpResponseParser::failure()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, options);
    QFETCH(bool, eof);
    QFETCH(int, piece);

    HttpResponseParser parser;
    parser.setUpgradeRequested(options & Upgrade);
    if (options & SmallLimit)
        parser.setMaximumBodySize(smallLimit);
    const Run run = feedInPieces(parser, bytes, piece);
    if (eof)
        parser.finishAtEof();

    QCOMPARE(parser.state(), HttpResponseParser::Error);
    QVERIFY(parser.atEnd());
    QTEST(int(parser.failure()), "failure");
    QTEST(parser.errorText(), "text");
    QVERIFY(parser.bodySize() <= parser.maximumBodySize());
    QVERIFY(run.body.size() <= parser.maximumBodySize());
    // A fault ends the answer: the parser takes nothing more.
    QCOMPARE(parser.feed(QByteArray("HTTP/1.1 200 OK\r\n\r\n")), qsizetype(0));
    QCOMPARE(parser.state(), HttpResponseParser::Error);
}

void tst_HttpResponseParser::interimAnswersOneAtATime()
{
    const QByteArray interim = "HTTP/1.1 102 Processing\r\nX-Step: 1\r\n\r\n";
    const QByteArray upgrade = "HTTP/1.1 101 Switching Protocols\r\nX-ZEL-Slave-Key: k\r\n\r\n";
    const QByteArray bytes = interim + interim + upgrade + "TUNNEL";
    HttpResponseParser parser;
    parser.setUpgradeRequested(true);

    // Given everything at once, the parser stops after each interim answer so that it can be reported.
    qsizetype at = parser.feed(bytes);
    QCOMPARE(at, qsizetype(interim.size()));
    QCOMPARE(parser.interimAnswers(), 1);
    QCOMPARE(parser.state(), HttpResponseParser::AwaitingStatus);
    QCOMPARE(parser.statusCode(), 102);
    at += parser.feed(bytes.mid(int(at)));
    QCOMPARE(at, qsizetype(2 * interim.size()));
    QCOMPARE(parser.interimAnswers(), 2);
    at += parser.feed(bytes.mid(int(at)));
    QCOMPARE(bytes.mid(int(at)), QByteArray("TUNNEL"));
    QCOMPARE(parser.state(), HttpResponseParser::Switched);
    QCOMPARE(parser.statusCode(), 101);
    QCOMPARE(parser.interimAnswers(), 2);
    QCOMPARE(headerText(parser.headers()), QByteArray("X-Step: 1\nX-Step: 1\nX-ZEL-Slave-Key: k\n"));
}

void tst_HttpResponseParser::nothingTakenAfterAnEnd_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("state");
    QTest::newRow("complete") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
                              << int(HttpResponseParser::Complete);
    QTest::newRow("switched") << QByteArray("HTTP/1.1 101 Switching Protocols\r\n\r\n")
                              << int(HttpResponseParser::Switched);
    QTest::newRow("failed") << QByteArray("HTTP/1.0 200 OK\r\n") << int(HttpResponseParser::Error);
}

void tst_HttpResponseParser::nothingTakenAfterAnEnd()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, state);
    HttpResponseParser parser;
    parser.setUpgradeRequested(true);
    QCOMPARE(parser.feed(bytes), qsizetype(bytes.size()));
    QCOMPARE(int(parser.state()), state);
    const HttpResponseParser::Failure failure = parser.failure();
    QCOMPARE(parser.feed(QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx")), qsizetype(0));
    parser.finishAtEof();
    QCOMPARE(int(parser.state()), state);
    QCOMPARE(parser.failure(), failure);
}

void tst_HttpResponseParser::readHints()
{
    // What a driver reading from a socket goes by: a line at a time, then the body by its size.
    HttpResponseParser parser;
    QVERIFY(parser.expectsLine());
    parser.feed(QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab"));
    QCOMPARE(parser.framing(), HttpResponseParser::ContentLength);
    QCOMPARE(parser.contentLength(), qint64(5));
    QVERIFY(!parser.expectsLine());
    QCOMPARE(parser.pendingBodyBytes(), qint64(3));

    HttpResponseParser chunked;
    chunked.feed(QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"));
    QCOMPARE(chunked.framing(), HttpResponseParser::Chunked);
    QVERIFY(chunked.expectsLine());
    chunked.feed(QByteArray("a\r\nhel"));
    QVERIFY(!chunked.expectsLine());
    QCOMPARE(chunked.pendingBodyBytes(), qint64(7));
    chunked.feed(QByteArray("lo worl"));
    QVERIFY(chunked.expectsLine());
    QCOMPARE(chunked.takeBody(), QByteArray("hello worl"));
    QCOMPARE(chunked.body(), QByteArray());
    QCOMPARE(chunked.bodySize(), qint64(10));

    HttpResponseParser untilClose;
    untilClose.feed(QByteArray("HTTP/1.1 200 OK\r\n\r\nx"));
    QCOMPARE(untilClose.framing(), HttpResponseParser::UntilClose);
    QCOMPARE(untilClose.pendingBodyBytes(), qint64(-1));
}

QTEST_GUILESS_MAIN(tst_HttpResponseParser)
#include "tst_httpresponseparser.moc"
