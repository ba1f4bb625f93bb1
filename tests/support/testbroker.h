#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QTcpServer>
#include <QTemporaryDir>

class QSslSocket;
class QTcpSocket;

/*
 * An in-process TLS broker for tests.
 *
 * It listens on 127.0.0.1 on a port chosen by the system, with a self-signed certificate that
 * the `openssl` command generates into a temporary directory (no key is kept in the sources).
 * Every request it receives is recorded byte for byte (requests(), requestReceived()), and
 * answered with the Answer scripted for its path (the part of the request target before "?").
 * An Answer can be a normal response, any number of interim "102" answers before it, a "101"
 * upgrade after which the connection is piped to another port or handed to the test
 * (tunnelOpened()), an abrupt close, or raw bytes of any kind; it can be sent in small pieces
 * to exercise parsers on split input. A connection stays open for further requests after a
 * normal answer, like a keep-alive HTTP/1.1 server.
 *
 * Typical use:
 *     TestBroker broker;
 *     QVERIFY(broker.listen());
 *     broker.setAnswer("/zel/ping", TestBroker::Answer::ok("I am alive!"));
 *     ... connect a client to "localhost" / broker.port() ...
 *     QTRY_COMPARE(broker.requests().size(), 1);
 *     QCOMPARE(broker.requests().first(), QByteArray("GET /zel/ping HTTP/1.1\n...\n\n"));
 */
class TestBroker : public QObject
{
    Q_OBJECT
public:
    using Headers = QList<QPair<QByteArray, QByteArray>>;

    enum class CertificateKind {
        Valid, // self-signed for "localhost" and 127.0.0.1: fails verification only as self-signed
        WrongHost, // self-signed for "wrong.invalid": the host name does not match as well
        Expired, // like Valid, but valid only for one day in 2020
    };

    // What the broker does with one request.
    struct Answer
    {
        QByteArray bytes; // everything written before the optional upgrade hand-over
        int chunkSize = 0; // > 0: write `bytes` in pieces of this size, one event-loop turn apart
        bool closeAfter = false; // close the connection once `bytes` are written
        bool upgrade = false; // after `bytes`, the connection becomes a raw tunnel
        QString pipeHost; // tunnel target; empty: hand the socket to the test via tunnelOpened()
        quint16 pipePort = 0;
        QByteArray afterUpgrade; // written in the same write as the last byte of `bytes` (upgrade only)
        QByteArray repeat; // written again and again after `bytes`, for as long as the connection lasts
        int repeatIntervalMs = 0;

        // A complete response. With `addContentLength`, "Content-Length" is appended to the headers.
        static Answer response(int status, const QByteArray &reason, const Headers &headers = {},
                               const QByteArray &body = {}, bool addContentLength = true);
        // A response with "Transfer-Encoding: chunked" and the body in these chunks, as a proxy
        // streams it; `trailer` holds trailer field lines ("Name: value\r\n") after the last chunk.
        static Answer chunked(int status, const QByteArray &reason, const QList<QByteArray> &chunks,
                              const Headers &headers = {}, const QByteArray &trailer = {});
        // "200 OK" with the body, and "Content-Type: application/json" when the body looks like JSON.
        static Answer ok(const QByteArray &body);
        // A status with the reason phrase the broker would use and an empty body.
        static Answer status(int code);
        // Exactly these bytes, nothing added.
        static Answer raw(const QByteArray &bytes);
        // Close the connection without answering.
        static Answer close();
        // "101 Switching Protocols" with the headers; the tunnel goes to host:port, or to the test.
        static Answer upgradeTo(const Headers &headers, const QString &host = {}, quint16 port = 0);

        // Puts `count` interim "102 Processing" answers in front of this one.
        Answer &withInterim(int count = 1);
        Answer &splitInto(int size); // send in pieces of `size` bytes (1: one byte at a time)
        Answer &thenClose(); // close after writing
        // After the answer, writes `piece` every `intervalMs` (0: every event-loop turn, as fast
        // as the client reads) until the client goes away: a trickling body, endless interim
        // answers, an endless body. The connection answers no further request.
        Answer &repeating(const QByteArray &piece, int intervalMs);

        // Misbehaviour modes built from the above.
        // Headers announcing `length` bytes, then one body byte every `intervalMs`.
        static Answer trickle(qint64 length, int intervalMs);
        // "102 Processing" every `intervalMs`, never a final answer.
        static Answer endlessInterim(int intervalMs);
        // "200 OK" without Content-Length and a body that never ends.
        static Answer endlessBody();
        // A chunked "200 OK" whose chunks of 64 KiB never end.
        static Answer endlessChunks();
        // A chunked "200 OK" announcing a chunk of `size` bytes, then one byte every `intervalMs`.
        static Answer trickleChunk(qint64 size, int intervalMs);
        // The status line and `headerCount` short headers, then the end of the headers and `body`.
        static Answer manyHeaders(int headerCount, const QByteArray &body = "[]");
    };

    explicit TestBroker(QObject *parent = nullptr);
    ~TestBroker() override;

    // Generates the certificate (once per kind and process) and starts listening on `address`
    // (another loopback address stands for another host) and `port` (0: one the system chooses).
    // False on failure.
    bool listen(CertificateKind kind = CertificateKind::Valid,
                const QHostAddress &address = QHostAddress(QHostAddress::LocalHost), quint16 port = 0);
    // Listens on `address` with the given identity (PEM; an EC key), e.g. one a test CA signed.
    bool listen(const QHostAddress &address, const QByteArray &certificatePem, const QByteArray &keyPem);
    quint16 port() const;
    QSslCertificate certificate() const;
    // SHA-1 digest of the certificate as 40 lower-case hexadecimal characters.
    QString certificateDigest() const;
    // The last error of listen(), for QVERIFY2.
    QString errorString() const;

    // The answer for every request to `path`; replaces earlier ones for that path.
    void setAnswer(const QString &path, const Answer &answer);
    // Answers used one per request, in order, before falling back to setAnswer's.
    void queueAnswer(const QString &path, const Answer &answer);
    // The answer for paths that have none (default: "404 Not Found").
    void setDefaultAnswer(const Answer &answer);

    // Requests to `path` are recorded but not answered until releaseHeld(), as a broker that is
    // still busy with the machine; requestHeld() tells of each.
    void holdAnswers(const QString &path);
    // Answers the held requests in order (with the answers scripted by then) and stops holding.
    // Returns what the clients sent behind those requests while they waited.
    QByteArray releaseHeld();
    int heldCount() const;

    // Raw bytes of every request received so far, in arrival order.
    QList<QByteArray> requests() const;
    QByteArray lastRequest() const;
    void clearRequests();
    int connectionCount() const;
    // Cuts every open connection at once (a test's last resort against a client that hangs).
    void dropConnections();

    // The request line's target ("/zel/connect_to_vm?id=1&...") and path of a raw request.
    static QByteArray requestTarget(const QByteArray &request);
    static QString requestPath(const QByteArray &request);
    // Header lines of a raw request as name/value pairs, in order.
    static Headers requestHeaders(const QByteArray &request);

    // Runs `openssl`; the files land in `dir`. Returns false and sets *error on failure.
    static bool generateCertificate(const QString &dir, CertificateKind kind, QString *error);

signals:
    void requestReceived(const QByteArray &request);
    // An upgraded connection without pipe target; the test may read and write it (owned by the broker).
    void tunnelOpened(QSslSocket *socket);
    void requestHeld();
    void connectionClosed();

private:
    struct Connection;
    void onNewConnection();
    void onReadyRead(Connection *connection);
    void answer(Connection *connection, const QString &path);
    void writeChunks(Connection *connection, QByteArray bytes, int chunkSize, const Answer &answer);
    void finishAnswer(Connection *connection, const Answer &answer);
    void startPipe(Connection *connection, const Answer &answer);
    void startRepeat(Connection *connection, const Answer &answer);
    void registerSecrets(const QByteArray &message);

    class Server;
    Server *m_server;
    QTemporaryDir m_dir;
    QSslCertificate m_certificate;
    QSslKey m_key;
    QString m_error;
    QHash<QString, Answer> m_answers;
    QHash<QString, QList<Answer>> m_queued;
    Answer m_defaultAnswer;
    QList<QByteArray> m_requests;
    QList<Connection *> m_connections;
    int m_connectionCount = 0;
    QString m_holdPath;
    QList<QPair<Connection *, QString>> m_held;
};
