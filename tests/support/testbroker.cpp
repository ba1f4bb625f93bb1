/*
 * Runs a scripted HTTP-over-TLS server inside the test process. Server wraps each accepted
 * descriptor in a QSslSocket carrying the broker's certificate and key; onNewConnection gives it a
 * Connection record; onReadyRead cuts the buffered bytes into requests at the first empty line,
 * records them and either holds or answers them. answer picks a queued, a set or the default
 * Answer and writes it whole or in timed pieces; finishAnswer then starts a repeat, a close or a
 * tunnel. The Connection flags `tunnel` and `writing` decide whether incoming bytes are parsed,
 * piped or left waiting, and listen must succeed before any client connects.
 */
#include "testbroker.h"

#include "testoutput.h"

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>

// Builds the TLS socket itself, so nextPendingConnection only ever yields QSslSocket objects,
// which onNewConnection relies on when it casts.
class TestBroker::Server : public QTcpServer
{
public:
    explicit Server(TestBroker *broker)
        : QTcpServer(broker)
        , m_broker(broker)
    { }

protected:
    void incomingConnection(qintptr handle) override
    {
        auto *socket = new QSslSocket(this);
        // A descriptor that cannot be adopted is dropped silently: no Connection, no count.
        if (!socket->setSocketDescriptor(handle)) {
            delete socket;
            return;
        }
        socket->setLocalCertificate(m_broker->m_certificate);
        socket->setPrivateKey(m_broker->m_key);
        // As server, VerifyNone means no client certificate is requested.
        socket->setPeerVerifyMode(QSslSocket::VerifyNone);
        addPendingConnection(socket);
        socket->startServerEncryption();
    }

private:
    TestBroker *m_broker;
};

// Per-connection state, freed only in the broker's destructor, so the raw pointers held by lambdas
// and m_held stay valid after the socket closes. `buffer` holds bytes not yet parsed into
// requests; `pipe` is a QPointer because the pipe socket is a child of the client socket and dies
// with it; `pendingToPipe` holds tunnel bytes that arrived before the pipe connected.
struct TestBroker::Connection
{
    QSslSocket *socket = nullptr;
    QByteArray buffer;
    bool tunnel = false;
    bool writing = false; // a chunked answer is still being written
    QPointer<QTcpSocket> pipe;
    QByteArray pendingToPipe;
};

// Headers go in the given order, and Content-Length counts the body bytes: response(200, "OK", {},
// "[]") gives "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n[]".
TestBroker::Answer TestBroker::Answer::response(int status, const QByteArray &reason, const Headers &headers,
                                                const QByteArray &body, bool addContentLength)
{
    Answer a;
    a.bytes = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\n";
    for (const auto &header : headers)
        a.bytes += header.first + ": " + header.second + "\r\n";
    if (addContentLength)
        a.bytes += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    a.bytes += "\r\n" + body;
    return a;
}

TestBroker::Answer TestBroker::Answer::chunked(int status, const QByteArray &reason, const QList<QByteArray> &chunks,
                                               const Headers &headers, const QByteArray &trailer)
{
    Headers all = headers;
    all.append(qMakePair(QByteArray("Transfer-Encoding"), QByteArray("chunked")));
    QByteArray body;
    // Empty chunks are skipped, since a zero-size chunk would end the body. Sizes are hexadecimal:
    // a 26-byte chunk is written as "1a\r\n", then the bytes and "\r\n".
    for (const QByteArray &chunk : chunks) {
        if (!chunk.isEmpty())
            body += QByteArray::number(chunk.size(), 16) + "\r\n" + chunk + "\r\n";
    }
    body += "0\r\n" + trailer + "\r\n";
    return response(status, reason, all, body, false);
}

TestBroker::Answer TestBroker::Answer::ok(const QByteArray &body)
{
    Headers headers;
    // JSON is guessed only from the first non-blank character; the body itself is sent untrimmed.
    const QByteArray trimmed = body.trimmed();
    if (trimmed.startsWith('[') || trimmed.startsWith('{'))
        headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    return response(200, "OK", headers, body);
}

TestBroker::Answer TestBroker::Answer::status(int code)
{
    static const QHash<int, QByteArray> reasons{
        {200, "OK"},
        {204, "No Content"},
        {302, "Found"},
        {401, "Unauthorized"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {500, "Internal Server Error"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
    };
    // Codes missing from the table get the reason "Status": status(418) gives "HTTP/1.1 418
    // Status\r\nContent-Length: 0\r\n\r\n".
    return response(code, reasons.value(code, "Status"));
}

TestBroker::Answer TestBroker::Answer::raw(const QByteArray &bytes)
{
    Answer a;
    a.bytes = bytes;
    return a;
}

TestBroker::Answer TestBroker::Answer::close()
{
    // No bytes, so answer writes nothing and finishAnswer goes straight to the disconnect.
    Answer a;
    a.closeAfter = true;
    return a;
}

TestBroker::Answer TestBroker::Answer::upgradeTo(const Headers &headers, const QString &host, quint16 port)
{
    // Without Content-Length, since a 101 answer has no body.
    Answer a = response(101, "Switching Protocols", headers, {}, false);
    a.upgrade = true;
    a.pipeHost = host;
    a.pipePort = port;
    return a;
}

TestBroker::Answer &TestBroker::Answer::withInterim(int count)
{
    QByteArray interim;
    for (int i = 0; i < count; ++i)
        interim += "HTTP/1.1 102 Processing\r\n\r\n";
    // Prepended, so the interim answers always precede whatever `bytes` holds at the time of the
    // call.
    bytes.prepend(interim);
    return *this;
}

TestBroker::Answer &TestBroker::Answer::splitInto(int size)
{
    chunkSize = size;
    return *this;
}

TestBroker::Answer &TestBroker::Answer::thenClose()
{
    closeAfter = true;
    return *this;
}

TestBroker::Answer &TestBroker::Answer::repeating(const QByteArray &piece, int intervalMs)
{
    repeat = piece;
    repeatIntervalMs = intervalMs;
    return *this;
}

TestBroker::Answer TestBroker::Answer::trickle(qint64 length, int intervalMs)
{
    // The body opens with "[" in the same write as the headers; after that, one space is written
    // per interval.
    Answer a = raw("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(length)
                   + "\r\n\r\n[");
    return a.repeating(" ", intervalMs);
}

TestBroker::Answer TestBroker::Answer::endlessInterim(int intervalMs)
{
    return raw({}).repeating("HTTP/1.1 102 Processing\r\n\r\n", intervalMs);
}

TestBroker::Answer TestBroker::Answer::endlessBody()
{
    // Interval 0 makes the timer fire every event-loop turn; startRepeat's backlog check keeps the
    // memory bounded.
    return raw("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n[").repeating(QByteArray(64 * 1024, ' '), 0);
}

TestBroker::Answer TestBroker::Answer::endlessChunks()
{
    const QByteArray chunk(64 * 1024, ' ');
    // A one-byte chunk carrying "[" comes first, then each repeat is a whole chunk whose size line
    // reads "10000".
    return raw("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n[\r\n")
        .repeating(QByteArray::number(chunk.size(), 16) + "\r\n" + chunk + "\r\n", 0);
}

TestBroker::Answer TestBroker::Answer::trickleChunk(qint64 size, int intervalMs)
{
    // The announced size is written in hexadecimal, and "[" counts as its first byte.
    return raw("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
               + QByteArray::number(size, 16) + "\r\n[")
        .repeating(" ", intervalMs);
}

TestBroker::Answer TestBroker::Answer::manyHeaders(int headerCount, const QByteArray &body)
{
    QByteArray bytes = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < headerCount; ++i)
        bytes += "X-" + QByteArray::number(i) + ": v\r\n";
    bytes += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    return raw(bytes);
}

TestBroker::TestBroker(QObject *parent)
    : QObject(parent)
    , m_server(new Server(this))
    , m_defaultAnswer(Answer::status(404))
{
    connect(m_server, &QTcpServer::newConnection, this, &TestBroker::onNewConnection);
}

// Pipes are aborted before their records are freed; the client sockets are children of the Server
// and go with the broker.
TestBroker::~TestBroker()
{
    for (Connection *connection : qAsConst(m_connections)) {
        if (connection->pipe)
            connection->pipe->abort();
        delete connection;
    }
}

namespace {

// Merged channels let the error text carry openssl's diagnostics. A failure to start, a run over
// 60 seconds, a crash or a non-zero exit all count as failure.
bool runOpenssl(const QString &dir, const QStringList &arguments, QString *error)
{
    QProcess openssl;
    openssl.setWorkingDirectory(dir);
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start(QStringLiteral("openssl"), arguments);
    if (!openssl.waitForFinished(60000) || openssl.exitStatus() != QProcess::NormalExit || openssl.exitCode() != 0) {
        if (error)
            *error =
                QStringLiteral("openssl failed: ") + QString::fromLocal8Bit(openssl.readAll()) + openssl.errorString();
        return false;
    }
    return true;
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    // False when the file cannot be opened or fewer bytes were written than given.
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

} // namespace

bool TestBroker::generateCertificate(const QString &dir, CertificateKind kind, QString *error)
{
    const QString key = dir + QStringLiteral("/key.pem");
    const QString cert = dir + QStringLiteral("/cert.pem");
    // An unencrypted P-256 EC key, the kind both listen overloads load with QSsl::Ec.
    const QStringList newKey{QStringLiteral("-newkey"),
                             QStringLiteral("ec"),
                             QStringLiteral("-pkeyopt"),
                             QStringLiteral("ec_paramgen_curve:prime256v1"),
                             QStringLiteral("-nodes"),
                             QStringLiteral("-keyout"),
                             key};
    // The CA setup needs a database file, a serial file and a config in `dir`; openssl runs with
    // `dir` as its working directory, so the relative names resolve there. The request is made
    // with a fresh key, then signed by that same key with explicit start and end dates.
    if (kind == CertificateKind::Expired) {
        // "req -x509" cannot date a certificate in the past; a one-off self-signing CA can.
        const QByteArray config = "[ca]\ndefault_ca = CA_default\n[CA_default]\ndatabase = index.txt\n"
                                  "new_certs_dir = .\nserial = serial\npolicy = policy_any\ndefault_md = sha256\n"
                                  "x509_extensions = ext\n[policy_any]\ncommonName = supplied\n"
                                  "[ext]\nsubjectAltName = DNS:localhost,IP:127.0.0.1\n";
        if (!writeFile(dir + QStringLiteral("/ca.cnf"), config) || !writeFile(dir + QStringLiteral("/index.txt"), {})
            || !writeFile(dir + QStringLiteral("/serial"), "01\n")) {
            if (error)
                *error = QStringLiteral("cannot write the openssl configuration");
            return false;
        }
        return runOpenssl(dir,
                          QStringList{QStringLiteral("req"), QStringLiteral("-new")} + newKey
                              + QStringList{QStringLiteral("-out"), QStringLiteral("req.csr"), QStringLiteral("-subj"),
                                            QStringLiteral("/CN=localhost")},
                          error)
            && runOpenssl(dir,
                          {QStringLiteral("ca"), QStringLiteral("-selfsign"), QStringLiteral("-keyfile"), key,
                           QStringLiteral("-in"), QStringLiteral("req.csr"), QStringLiteral("-out"), cert,
                           QStringLiteral("-startdate"), QStringLiteral("20200101000000Z"), QStringLiteral("-enddate"),
                           QStringLiteral("20200102000000Z"), QStringLiteral("-batch"), QStringLiteral("-notext"),
                           QStringLiteral("-config"), QStringLiteral("ca.cnf")},
                          error);
    }
    const QString name = kind == CertificateKind::Valid ? QStringLiteral("localhost") : QStringLiteral("wrong.invalid");
    const QString altNames = kind == CertificateKind::Valid
        ? QStringLiteral("subjectAltName=DNS:localhost,IP:127.0.0.1")
        : QStringLiteral("subjectAltName=DNS:wrong.invalid");
    return runOpenssl(dir,
                      QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + newKey
                          + QStringList{QStringLiteral("-out"), cert, QStringLiteral("-days"), QStringLiteral("2"),
                                        QStringLiteral("-subj"), QStringLiteral("/CN=") + name,
                                        QStringLiteral("-addext"), altNames},
                      error);
}

bool TestBroker::listen(CertificateKind kind, const QHostAddress &address, quint16 port)
{
    // Key generation is the slow part; one certificate per kind serves every broker of the process.
    static QHash<int, QPair<QByteArray, QByteArray>> cache;
    const int cacheKey = int(kind);
    if (!cache.contains(cacheKey)) {
        if (!m_dir.isValid()) {
            m_error = QStringLiteral("no temporary directory");
            return false;
        }
        if (!generateCertificate(m_dir.path(), kind, &m_error))
            return false;
        QFile cert(m_dir.path() + QStringLiteral("/cert.pem"));
        QFile key(m_dir.path() + QStringLiteral("/key.pem"));
        if (!cert.open(QIODevice::ReadOnly) || !key.open(QIODevice::ReadOnly)) {
            m_error = QStringLiteral("cannot read the generated certificate");
            return false;
        }
        cache.insert(cacheKey, {cert.readAll(), key.readAll()});
    }
    m_certificate = QSslCertificate(cache.value(cacheKey).first, QSsl::Pem);
    m_key = QSslKey(cache.value(cacheKey).second, QSsl::Ec, QSsl::Pem);
    // A PEM that does not parse gives a null certificate or key.
    if (m_certificate.isNull() || m_key.isNull()) {
        m_error = QStringLiteral("generated certificate or key does not load");
        return false;
    }
    if (!m_server->listen(address, port)) {
        m_error = m_server->errorString();
        return false;
    }
    return true;
}

bool TestBroker::listen(const QHostAddress &address, const QByteArray &certificatePem, const QByteArray &keyPem)
{
    m_certificate = QSslCertificate(certificatePem, QSsl::Pem);
    m_key = QSslKey(keyPem, QSsl::Ec, QSsl::Pem);
    if (m_certificate.isNull() || m_key.isNull()) {
        m_error = QStringLiteral("the given certificate or key does not load");
        return false;
    }
    // Always a system-chosen port here; read it with port().
    if (!m_server->listen(address, 0)) {
        m_error = m_server->errorString();
        return false;
    }
    return true;
}

quint16 TestBroker::port() const
{
    return m_server->serverPort();
}

QSslCertificate TestBroker::certificate() const
{
    return m_certificate;
}

QString TestBroker::certificateDigest() const
{
    // Hash of the DER encoding, as 40 lower-case hex characters.
    return QString::fromLatin1(m_certificate.digest(QCryptographicHash::Sha1).toHex());
}

QString TestBroker::errorString() const
{
    return m_error;
}

void TestBroker::setAnswer(const QString &path, const Answer &answer)
{
    m_answers.insert(path, answer);
}

void TestBroker::queueAnswer(const QString &path, const Answer &answer)
{
    // operator[] creates the list on the first queueing for a path.
    m_queued[path].append(answer);
}

void TestBroker::setDefaultAnswer(const Answer &answer)
{
    m_defaultAnswer = answer;
}

QList<QByteArray> TestBroker::requests() const
{
    return m_requests;
}

QByteArray TestBroker::lastRequest() const
{
    return m_requests.isEmpty() ? QByteArray() : m_requests.last();
}

void TestBroker::clearRequests()
{
    m_requests.clear();
}

int TestBroker::connectionCount() const
{
    return m_connectionCount;
}

void TestBroker::dropConnections()
{
    // Records of closed connections are still in the list; abort drops unsent data at once.
    for (Connection *connection : qAsConst(m_connections)) {
        if (connection->socket)
            connection->socket->abort();
    }
}

QByteArray TestBroker::requestTarget(const QByteArray &request)
{
    // Example: "GET /zel/ping?x=1 HTTP/1.1\n..." gives "/zel/ping?x=1". Without a newline,
    // left(-1) takes the whole request; fewer than two words give an empty target.
    const int lineEnd = request.indexOf('\n');
    const QList<QByteArray> parts = request.left(lineEnd).trimmed().split(' ');
    return parts.size() >= 2 ? parts.at(1) : QByteArray();
}

QString TestBroker::requestPath(const QByteArray &request)
{
    const QByteArray target = requestTarget(request);
    const int query = target.indexOf('?');
    // "/zel/ping?x=1" becomes "/zel/ping".
    return QString::fromUtf8(query < 0 ? target : target.left(query));
}

TestBroker::Headers TestBroker::requestHeaders(const QByteArray &request)
{
    Headers headers;
    const QList<QByteArray> lines = request.split('\n');
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        if (line.isEmpty())
            break;
        const int colon = line.indexOf(':');
        headers.append(qMakePair(line.left(colon), colon < 0 ? QByteArray() : line.mid(colon + 1).trimmed()));
    }
    return headers;
}

void TestBroker::onNewConnection()
{
    // Drains every pending socket. m_connectionCount counts accepted connections and never goes
    // down.
    while (QTcpSocket *pending = m_server->nextPendingConnection()) {
        auto *socket = static_cast<QSslSocket *>(pending);
        auto *connection = new Connection;
        connection->socket = socket;
        m_connections.append(connection);
        ++m_connectionCount;
        connect(socket, &QSslSocket::readyRead, this, [this, connection] { onReadyRead(connection); });
        // The client may refuse the handshake; that is a normal outcome for certificate tests.
        connect(socket, QOverload<const QList<QSslError> &>::of(&QSslSocket::sslErrors), socket,
                [socket](const QList<QSslError> &) { socket->ignoreSslErrors(); });
        // The pipe is closed gracefully, so the upstream side sees an orderly end.
        connect(socket, &QSslSocket::disconnected, this, [this, connection] {
            if (connection->pipe)
                connection->pipe->disconnectFromHost();
            emit connectionClosed();
        });
    }
}

void TestBroker::onReadyRead(Connection *connection)
{
    QSslSocket *socket = connection->socket;
    // Tunnel bytes bypass the parser. Until the pipe connects they collect in pendingToPipe, which
    // startPipe's connected handler flushes. For a tunnel given to the test, startPipe has removed
    // this slot, so this path is not reached.
    if (connection->tunnel) {
        const QByteArray data = socket->readAll();
        if (connection->pipe && connection->pipe->state() == QAbstractSocket::ConnectedState)
            connection->pipe->write(data);
        else
            connection->pendingToPipe += data;
        return;
    }
    connection->buffer += socket->readAll();
    // The loop stops once an answer turns the connection into a tunnel or starts a long write,
    // leaving later requests in `buffer`; writeChunks and releaseHeld resume from there.
    while (!connection->tunnel && !connection->writing) {
        // The client ends its requests with a single empty line; accept CRLF too.
        int end = connection->buffer.indexOf("\n\n");
        int endLength = 2;
        const int crlfEnd = connection->buffer.indexOf("\r\n\r\n");
        // Whichever terminator comes first wins. For "GET / HTTP/1.1\r\nHost: x\r\n\r\n" there is
        // no "\n\n", so the CRLF end is used with length 4. The recorded request includes its
        // terminator.
        if (crlfEnd >= 0 && (end < 0 || crlfEnd < end)) {
            end = crlfEnd;
            endLength = 4;
        }
        if (end < 0)
            return;
        const QByteArray request = connection->buffer.left(end + endLength);
        connection->buffer.remove(0, end + endLength);
        m_requests.append(request);
        // Secrets are registered before any test slot sees the request.
        registerSecrets(request);
        emit requestReceived(request);
        const QString path = requestPath(request);
        // `writing` stops further parsing, so later bytes pile up in `buffer`; releaseHeld returns
        // them.
        if (!m_holdPath.isEmpty() && path == m_holdPath) {
            connection->writing = true;
            m_held.append(qMakePair(connection, path));
            emit requestHeld();
            return;
        }
        answer(connection, path);
    }
}

void TestBroker::holdAnswers(const QString &path)
{
    m_holdPath = path;
}

QByteArray TestBroker::releaseHeld()
{
    m_holdPath.clear();
    QByteArray behind;
    // m_held is emptied before answering, so heldCount() is zero while the answers go out, and
    // m_holdPath is already cleared so nothing is held again.
    const auto held = m_held;
    m_held.clear();
    for (const auto &entry : held) {
        Connection *connection = entry.first;
        // Unread bytes are pulled in first, so `behind` holds everything the client sent after the
        // held request, across all held connections in order.
        connection->buffer += connection->socket->readAll();
        behind += connection->buffer;
        connection->writing = false;
        if (connection->socket->state() == QAbstractSocket::ConnectedState)
            answer(connection, entry.second);
    }
    return behind;
}

int TestBroker::heldCount() const
{
    return m_held.size();
}

void TestBroker::registerSecrets(const QByteArray &message)
{
    // The credentials a client sends and the slave keys the broker hands out must never show up in
    // a log or output of the run: the suite's last test looks for them (TestOutput).
    // Every line is looked at: an answer may hold interim answers before the one with the key.
    for (const QByteArray &line : message.split('\n')) {
        // A colon at position 0, or no colon, means no header. Names are compared in lower case
        // and values trimmed, which drops the "\r".
        const int colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        const QPair<QByteArray, QByteArray> header(line.left(colon).trimmed(), line.mid(colon + 1));
        const QByteArray name = header.first.toLower();
        const QByteArray value = header.second.trimmed();
        if (name == "authorization" && value.startsWith("Basic ")) {
            const QByteArray encoded = value.mid(6).trimmed();
            TestOutput::registerSecret(QStringLiteral("basic credentials"), encoded);
            const QByteArray decoded = QByteArray::fromBase64(encoded);
            // From decoded "user:pw", "pw" is registered. Without a colon, indexOf gives -1, so
            // the whole decoded text is registered.
            TestOutput::registerSecret(QStringLiteral("password"), decoded.mid(decoded.indexOf(':') + 1));
        } else if (name == "authorization" && value.startsWith("Bearer ")) {
            TestOutput::registerSecret(QStringLiteral("token"), value.mid(7).trimmed());
        } else if (name.contains("slave-key")) {
            TestOutput::registerSecret(QStringLiteral("slave key"), value);
        }
    }
}

void TestBroker::answer(Connection *connection, const QString &path)
{
    // Queued answers are used up one per request before the path's set answer; the default covers
    // all the rest.
    Answer a = m_defaultAnswer;
    if (m_queued.contains(path) && !m_queued[path].isEmpty())
        a = m_queued[path].takeFirst();
    else if (m_answers.contains(path))
        a = m_answers.value(path);
    if (a.upgrade) {
        // From here on the bytes of this connection belong to the tunnel.
        connection->tunnel = true;
        // Bytes already buffered after the upgrade request become the first data sent to the pipe.
        connection->pendingToPipe = connection->buffer;
        connection->buffer.clear();
    }
    QByteArray bytes = a.bytes;
    registerSecrets(bytes);
    // afterUpgrade is added after the secret scan, so its bytes are not registered.
    if (a.upgrade)
        bytes += a.afterUpgrade;
    // Pieces are used only when the answer is longer than one piece: 10 bytes with size 4 go out
    // as 4, 4 and 2 bytes, 2 ms apart.
    if (a.chunkSize > 0 && bytes.size() > a.chunkSize) {
        connection->writing = true;
        writeChunks(connection, bytes, a.chunkSize, a);
        return;
    }
    connection->socket->write(bytes);
    finishAnswer(connection, a);
}

void TestBroker::writeChunks(Connection *connection, QByteArray bytes, int chunkSize, const Answer &answer)
{
    // The socket may be gone by the time a delayed step runs. The timer's context is the socket,
    // so pending steps are dropped along with it.
    QPointer<QSslSocket> socket(connection->socket);
    if (!socket)
        return;
    socket->write(bytes.left(chunkSize));
    socket->flush();
    bytes.remove(0, chunkSize);
    if (bytes.isEmpty()) {
        connection->writing = false;
        finishAnswer(connection, answer);
        // Requests that came in during the pieces are parsed now, unless the answer made the
        // connection a tunnel.
        if (!connection->tunnel && socket->state() == QAbstractSocket::ConnectedState)
            onReadyRead(connection);
        return;
    }
    // A short pause lets each piece arrive as a read of its own on the other side.
    QTimer::singleShot(
        2, socket, [this, connection, bytes, chunkSize, answer] { writeChunks(connection, bytes, chunkSize, answer); });
}

void TestBroker::finishAnswer(Connection *connection, const Answer &answer)
{
    // Only one ending runs: a repeat beats closeAfter, which beats the upgrade hand-over.
    if (!answer.repeat.isEmpty()) {
        startRepeat(connection, answer);
        return;
    }
    if (answer.closeAfter) {
        connection->socket->flush();
        connection->socket->disconnectFromHost();
        return;
    }
    if (answer.upgrade)
        startPipe(connection, answer);
}

void TestBroker::startPipe(Connection *connection, const Answer &answer)
{
    QSslSocket *socket = connection->socket;
    // Without a target the broker stops reading, so every later byte reaches the test through the
    // socket it receives.
    if (answer.pipeHost.isEmpty()) {
        disconnect(socket, &QSslSocket::readyRead, this, nullptr);
        emit tunnelOpened(socket);
        return;
    }
    // A child of the client socket, so it is destroyed with it. Data flows client to pipe in
    // onReadyRead and pipe to client below, and a pipe that fails or closes closes the client too.
    auto *pipe = new QTcpSocket(socket);
    connection->pipe = pipe;
    connect(pipe, &QTcpSocket::connected, this, [connection, pipe] {
        if (!connection->pendingToPipe.isEmpty())
            pipe->write(connection->pendingToPipe);
        connection->pendingToPipe.clear();
    });
    connect(pipe, &QTcpSocket::readyRead, socket, [socket, pipe] { socket->write(pipe->readAll()); });
    connect(pipe, &QTcpSocket::disconnected, socket, [socket] { socket->disconnectFromHost(); });
    connect(pipe, &QTcpSocket::errorOccurred, socket,
            [socket](QAbstractSocket::SocketError) { socket->disconnectFromHost(); });
    pipe->connectToHost(answer.pipeHost, answer.pipePort);
}

void TestBroker::startRepeat(Connection *connection, const Answer &answer)
{
    // The answer never ends, so no later request on this connection is read.
    connection->writing = true;
    QSslSocket *socket = connection->socket;
    // The timer is a child of the socket, and the slot stops it once the socket is no longer
    // connected.
    auto *timer = new QTimer(socket);
    timer->setInterval(answer.repeatIntervalMs);
    const QByteArray piece = answer.repeat;
    connect(timer, &QTimer::timeout, socket, [socket, timer, piece] {
        if (socket->state() != QAbstractSocket::ConnectedState) {
            timer->stop();
            return;
        }
        // Write only as fast as the client reads, so an endless answer costs the broker no memory.
        if (socket->bytesToWrite() + socket->encryptedBytesToWrite() > 1024 * 1024)
            return;
        socket->write(piece);
    });
    timer->start();
}
