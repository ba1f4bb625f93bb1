#pragma once

#include <QByteArray>
#include <QObject>

class QSocketNotifier;

/*
 * Feeds a local server's standard input from a connection whose first bytes the client has
 * already read: the server reads from the other end of a socket pair, which gets those bytes
 * first and then everything further that arrives on the connection, in order. The server writes
 * its answers to the connection itself. A feeder belongs to nobody and outlives the object that
 * started it, as the server does: it ends, closing what it holds, when the connection ends or
 * fails (the server then sees the end of its input) or when the server stops reading (the
 * machine then sees the connection end).
 */
class StreamFeeder : public QObject
{
    Q_OBJECT
public:
    // Takes both descriptors over; `pending` reaches `serverInput` before anything else.
    static StreamFeeder *start(int connection, int serverInput, const QByteArray &pending);
    ~StreamFeeder() override;

signals:
    void finished();

private:
    StreamFeeder(int connection, int serverInput, const QByteArray &pending);

    void readConnection();
    void writeServer();
    void checkServer();
    void finish();

    int m_connection = -1;
    int m_serverInput = -1;
    // Bytes read from the connection and not yet taken by the server, from m_offset on; one
    // buffer, reused for every chunk.
    QByteArray m_buffer;
    int m_offset = 0;
    QSocketNotifier *m_connectionReadable = nullptr;
    QSocketNotifier *m_serverWritable = nullptr;
    QSocketNotifier *m_serverClosed = nullptr;
};
