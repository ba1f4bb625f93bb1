/*
 * Defines only the constructor, which passes the parent to QObject.
 */
#include "broker/zelhttpserver.h"

ZELHTTPServer::ZELHTTPServer(QObject *parent)
    : QObject(parent)
{ }
