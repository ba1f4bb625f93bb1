// Fuzz entry for the HTTP answer parser on its own: the input is one answer as a peer could send
// it, cut into pieces as a network could deliver it. However the bytes come, the parser never
// takes more than it is given, never leaves an end once it reached one, stops early only at an
// end or after an interim answer, keeps no more body than its limit, leaves every byte after a
// "101" to its owner, and reaches the same result as when it gets the whole answer at once.
#include "http/httpresponseparser.h"

#include <QByteArray>
#include <QtGlobal>

#include <cstdint>
#include <cstdlib>

namespace {

void quiet(QtMsgType, const QMessageLogContext &, const QString &) { }

void check(bool condition)
{
    if (!condition)
        abort();
}

struct Outcome
{
    HttpResponseParser::State state = HttpResponseParser::AwaitingStatus;
    HttpResponseParser::Failure failure = HttpResponseParser::NoFailure;
    int status = 0;
    int interims = 0;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    qsizetype consumed = 0;
};

// Feeds `answer` in pieces of `piece` bytes (all at once when 0), checking each step.
Outcome parse(const QByteArray &answer, int piece, bool askUpgrade, bool head, qint64 bodyLimit)
{
    HttpResponseParser parser;
    parser.setUpgradeRequested(askUpgrade);
    parser.setHeadRequest(head);
    parser.setMaximumBodySize(bodyLimit);
    Outcome outcome;
    bool ended = false;
    HttpResponseParser::State end = HttpResponseParser::AwaitingStatus;
    const int step = piece > 0 ? piece : qMax(1, answer.size());
    for (int offset = 0; offset < answer.size(); offset += step) {
        const int size = qMin(step, answer.size() - offset);
        qsizetype at = 0;
        while (at < size) {
            const int interims = parser.interimAnswers();
            const qsizetype used = parser.feed(answer.constData() + offset + at, size - at);
            check(used >= 0 && used <= size - at);
            check(!ended || (used == 0 && parser.state() == end));
            check(parser.interimAnswers() - interims <= 1);
            check(parser.bodySize() <= parser.maximumBodySize());
            at += used;
            outcome.consumed += used;
            if (!ended && parser.atEnd()) {
                ended = true;
                end = parser.state();
            }
            // Short of an end, only an interim answer stops the parser before the piece is used up.
            if (at < size && !parser.atEnd())
                check(parser.interimAnswers() == interims + 1 && parser.state() == HttpResponseParser::AwaitingStatus);
            if (used == 0)
                break;
        }
        outcome.body += parser.takeBody();
        check(parser.body().isEmpty());
    }
    parser.finishAtEof();
    check(!ended || parser.state() == end);
    outcome.body += parser.takeBody();
    check(parser.bodySize() <= parser.maximumBodySize());

    outcome.state = parser.state();
    outcome.failure = parser.failure();
    outcome.status = parser.hasStatus() ? parser.statusCode() : -1;
    outcome.interims = parser.interimAnswers();
    outcome.headers = parser.headers();
    check(outcome.headers.size() <= HttpResponseParser::maximumHeaderCount);
    check(outcome.interims <= HttpResponseParser::maximumInterimAnswers + 1);
    check((outcome.state == HttpResponseParser::Error) == (outcome.failure != HttpResponseParser::NoFailure));
    check((outcome.state == HttpResponseParser::Error) == !parser.errorText().isEmpty());
    switch (outcome.state) {
    case HttpResponseParser::Switched:
        // The header block of the upgrade is taken up to its empty line and not a byte further.
        check(askUpgrade && outcome.status == 101);
        check(answer.left(int(outcome.consumed)).endsWith("\n\r\n"));
        break;
    case HttpResponseParser::Complete:
        check(outcome.body.size() == parser.bodySize());
        if (parser.framing() == HttpResponseParser::ContentLength)
            check(parser.bodySize() == parser.contentLength());
        if (head)
            check(outcome.body.isEmpty());
        break;
    case HttpResponseParser::Error:
        break;
    default:
        // Still waiting for more: every byte given was taken.
        check(outcome.consumed == answer.size());
        break;
    }
    return outcome;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Messages are still built by the code under test, then dropped; a disabled category would
    // skip building them and hide faults in the log text.
    static const bool quietened = (qInstallMessageHandler(quiet), true);
    Q_UNUSED(quietened)
    if (size < 2)
        return 0;

    // The first byte chooses the cut into pieces, the upgrade request, a small body limit and HEAD.
    const int flags = data[0];
    const int piece = 1 + (flags & 0x1f);
    const bool askUpgrade = flags & 0x20;
    const qint64 bodyLimit = (flags & 0x40) ? 64 : HttpResponseParser::defaultMaximumBodySize;
    const bool head = flags & 0x80;
    const QByteArray answer(reinterpret_cast<const char *>(data + 1), int(size - 1));

    const Outcome cut = parse(answer, piece, askUpgrade, head, bodyLimit);
    const Outcome whole = parse(answer, 0, askUpgrade, head, bodyLimit);
    check(cut.state == whole.state);
    check(cut.failure == whole.failure);
    check(cut.status == whole.status);
    check(cut.interims == whole.interims);
    check(cut.headers == whole.headers);
    // Where a fault was found depends on the cut; everything before it does not.
    if (cut.state != HttpResponseParser::Error) {
        check(cut.body == whole.body);
        check(cut.consumed == whole.consumed);
    }
    return 0;
}
