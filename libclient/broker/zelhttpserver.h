#pragma once

#include "zelclient_export.h"

#include <QObject>

/*
 * Placeholder for the server side of the hand-made HTTP layer. It has no behaviour yet; it
 * exists so that the type is available to code that names it.
 */
class ZELCLIENT_EXPORT ZELHTTPServer : public QObject
{
    Q_OBJECT
public:
    explicit ZELHTTPServer(QObject *parent = nullptr);
};
