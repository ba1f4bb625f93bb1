/*
 * Converts the broker configuration between JSON and DemoConfig, with built-in defaults. load
 * overlays a file on whatever the object already holds: a top-level key that is present replaces
 * its whole list or value, and an absent one leaves it. Each machine object is read by readMachine
 * onto a fresh DemoMachine, so fields left out take the struct's defaults, and clients fall back
 * to a set chosen by protocol. toJson writes users, machines, applications and the two timings
 * back out, without the machines' test switches.
 */
#include "democonfig.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

QList<QStringList> defaultClients(const QString &protocol, const QString &colour)
{
    // On NX the clients draw on the client's own screen, so the desktop is a coloured clock
    // window rather than the root window, which belongs to the user there.
    if (protocol == QLatin1String("rdp")) {
        return {{QStringLiteral("xsetroot"), QStringLiteral("-solid"), colour},
                {QStringLiteral("xclock"), QStringLiteral("-geometry"), QStringLiteral("300x300+60+60"),
                 QStringLiteral("-update"), QStringLiteral("1")},
                {QStringLiteral("xeyes"), QStringLiteral("-geometry"), QStringLiteral("240x160+420+60")}};
    }
    // Every protocol other than "rdp" gets this list, with the colour passed as the clock's
    // background.
    return {{QStringLiteral("xclock"), QStringLiteral("-bg"), colour, QStringLiteral("-geometry"),
             QStringLiteral("400x400+40+40"), QStringLiteral("-update"), QStringLiteral("1")},
            {QStringLiteral("xeyes"), QStringLiteral("-geometry"), QStringLiteral("240x160+480+40")}};
}

DemoMachine readMachine(const QJsonObject &o, const DemoMachine &base)
{
    DemoMachine m = base;
    // Each field falls back to the base's value when the key is missing or of another type; toInt
    // also falls back for a number that is not whole.
    m.id = o.value(QLatin1String("id")).toInt(m.id);
    m.name = o.value(QLatin1String("name")).toString(m.name);
    // Lower-casing lets a file write "RDP" and still match the "rdp" checks.
    m.protocol = o.value(QLatin1String("protocol")).toString(m.protocol).toLower();
    m.state = o.value(QLatin1String("state")).toString(m.state);
    m.blocked = o.value(QLatin1String("blocked")).toBool(m.blocked);
    // With an empty base colour, a missing key yields #2a6fb0.
    m.colour = o.value(QLatin1String("colour")).toString(m.colour.isEmpty() ? QStringLiteral("#2a6fb0") : m.colour);
    m.bootMs = o.value(QLatin1String("boot_ms")).toInt(m.bootMs);
    m.connectStatus = o.value(QLatin1String("connect_status")).toInt(m.connectStatus);
    m.closeAfterUpgrade = o.value(QLatin1String("close_after_upgrade")).toBool(m.closeAfterUpgrade);
    m.dieAfterMs = o.value(QLatin1String("die_after_ms")).toInt(m.dieAfterMs);
    m.slaveKeyHeader = o.value(QLatin1String("slave_key_header")).toString(m.slaveKeyHeader);
    m.nxCookie = o.value(QLatin1String("nx_cookie")).toString(m.nxCookie);
    // A present "clients" key replaces the list: an entry that is not an array gives no arguments
    // and is dropped, and a non-string argument becomes an empty string.
    if (o.contains(QLatin1String("clients"))) {
        m.clients.clear();
        const QJsonArray clients = o.value(QLatin1String("clients")).toArray();
        for (const QJsonValue &c : clients) {
            QStringList args;
            const QJsonArray a = c.toArray();
            for (const QJsonValue &v : a)
                args << v.toString();
            if (!args.isEmpty())
                m.clients << args;
        }
    } else {
        // Without the key the clients follow the protocol and colour just read, not the base's
        // clients.
        m.clients = defaultClients(m.protocol, m.colour);
    }
    return m;
}

QJsonObject writeMachine(const DemoMachine &m)
{
    QJsonArray clients;
    for (const QStringList &c : m.clients)
        clients.append(QJsonArray::fromStringList(c));
    // connect_status, close_after_upgrade, die_after_ms, slave_key_header and nx_cookie are not
    // written, so after toJson and load they take the struct's defaults.
    return QJsonObject{{QStringLiteral("id"), m.id},
                       {QStringLiteral("name"), m.name},
                       {QStringLiteral("protocol"), m.protocol},
                       {QStringLiteral("state"), m.state},
                       {QStringLiteral("blocked"), m.blocked},
                       {QStringLiteral("colour"), m.colour},
                       {QStringLiteral("boot_ms"), m.bootMs},
                       {QStringLiteral("clients"), clients}};
}

} // namespace

DemoConfig DemoConfig::defaults()
{
    DemoConfig c;
    // The fields are login, password, second factor and tokens in that order: alice has no token,
    // so she can only log in with a Basic secret.
    c.users = {{QStringLiteral("demo"), QStringLiteral("demo"), QString(), {QStringLiteral("demo-token")}},
               {QStringLiteral("alice"), QStringLiteral("wonderland"), QStringLiteral("123456"), {}}};
    DemoMachine nx;
    nx.id = 1;
    nx.name = QStringLiteral("Demo NX desktop");
    nx.protocol = QStringLiteral("nx");
    nx.colour = QStringLiteral("#2a6fb0");
    nx.clients = defaultClients(nx.protocol, nx.colour);
    DemoMachine rdp;
    rdp.id = 2;
    rdp.name = QStringLiteral("Demo RDP desktop");
    rdp.protocol = QStringLiteral("rdp");
    rdp.colour = QStringLiteral("#b0502a");
    rdp.clients = defaultClients(rdp.protocol, rdp.colour);
    DemoMachine stopped;
    stopped.id = 3;
    stopped.name = QStringLiteral("Stopped NX desktop");
    stopped.state = QStringLiteral("stopped");
    stopped.colour = QStringLiteral("#30a050");
    stopped.bootMs = 3000;
    // The stopped machine keeps the struct's default protocol, nx, so it gets the NX clients, and
    // its bootMs is 3000.
    stopped.clients = defaultClients(stopped.protocol, stopped.colour);
    c.machines = {nx, rdp, stopped};
    // The application copies the NX desktop, clients and colour included, under an id no machine
    // uses.
    DemoMachine app = nx;
    app.id = 101;
    app.name = QStringLiteral("Demo clock");
    c.applications = {app};
    return c;
}

bool DemoConfig::load(const QString &path, QString *error)
{
    QFile f(path);
    // error is written without a check, so it must not be null; both failures return before any
    // field changes.
    if (!f.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, f.errorString());
        return false;
    }
    QJsonParseError pe;
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &pe);
    // A valid JSON array at the top level is refused as well.
    if (pe.error != QJsonParseError::NoError || !doc.isObject()) {
        *error = QStringLiteral("%1 is not a JSON object: %2").arg(path, pe.errorString());
        return false;
    }
    const QJsonObject root = doc.object();
    if (root.contains(QLatin1String("users"))) {
        // A present "users" key replaces all users, even with an empty array; missing fields
        // become empty strings.
        users.clear();
        const QJsonArray a = root.value(QLatin1String("users")).toArray();
        for (const QJsonValue &v : a) {
            const QJsonObject o = v.toObject();
            DemoUser u;
            u.login = o.value(QLatin1String("login")).toString();
            u.password = o.value(QLatin1String("password")).toString();
            u.secondFactor = o.value(QLatin1String("second_factor")).toString();
            const QJsonArray tokens = o.value(QLatin1String("tokens")).toArray();
            for (const QJsonValue &t : tokens)
                u.tokens << t.toString();
            users << u;
        }
    }
    // Machines read here start from DemoMachine(), not from this object's current entries; a key
    // that holds no array clears the list.
    const auto readList = [&root](const char *key, QList<DemoMachine> *list) {
        if (!root.contains(QLatin1String(key)))
            return;
        list->clear();
        const QJsonArray a = root.value(QLatin1String(key)).toArray();
        for (const QJsonValue &v : a)
            list->append(readMachine(v.toObject(), DemoMachine()));
    };
    readList("machines", &machines);
    readList("applications", &applications);
    processingIntervalMs = root.value(QLatin1String("processing_interval_ms")).toInt(processingIntervalMs);
    // A negative grace is clamped: -5 becomes 0, which stops a dropped machine at once.
    reconnectGraceS = qMax(0, root.value(QLatin1String("reconnect_grace_s")).toInt(reconnectGraceS));
    return true;
}

QByteArray DemoConfig::toJson() const
{
    QJsonArray u;
    for (const DemoUser &user : users) {
        u.append(QJsonObject{{QStringLiteral("login"), user.login},
                             {QStringLiteral("password"), user.password},
                             {QStringLiteral("second_factor"), user.secondFactor},
                             {QStringLiteral("tokens"), QJsonArray::fromStringList(user.tokens)}});
    }
    QJsonArray m;
    for (const DemoMachine &machine : machines)
        m.append(writeMachine(machine));
    QJsonArray a;
    for (const DemoMachine &app : applications)
        a.append(writeMachine(app));
    // Passwords and tokens are written as they are, and the output is indented.
    return QJsonDocument(QJsonObject{{QStringLiteral("users"), u},
                                     {QStringLiteral("machines"), m},
                                     {QStringLiteral("applications"), a},
                                     {QStringLiteral("processing_interval_ms"), processingIntervalMs},
                                     {QStringLiteral("reconnect_grace_s"), reconnectGraceS}})
        .toJson(QJsonDocument::Indented);
}
