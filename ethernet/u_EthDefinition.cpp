/*
 * Supplies the built-in record definition, an XML document carried as a Qt resource. The resource
 * is registered once on first use, read into bytes, parsed once per run and cached in a
 * function-local static. Managers and records are then built from its datamanager element.
 * CreateDefaultManager also applies defaults and answer headers, and two fallback records are
 * assembled in code without any XML.
 */
#include "u_EthDefinition.h"

#include <QFile>
#include <QLoggingCategory>
#include <mutex>

namespace {
// At warning level by default, so a definition that fails to parse is still reported.
Q_LOGGING_CATEGORY(lcEthDefinition, "ralvo.eth", QtWarningMsg)
} // namespace

// The definition lives in a static library: its resource must be registered by
// hand, from outside any namespace.
static void RegisterDefinitionResource() {
    Q_INIT_RESOURCE(ethdefinition);
}

static void InitDefinitionResource() {
    // call_once registers the resource exactly once, even when several threads ask for the
    // definition at the same moment.
    static std::once_flag once;
    std::call_once(once, RegisterDefinitionResource);
}

QByteArray BuiltInDefinitionText() {
    InitDefinitionResource();
    QFile file(QStringLiteral(":/ralvo/ethernet/EthDefinition.xml"));
    // A resource that cannot be opened gives an empty array, which then fails to parse.
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll();
}

bool ParseDefinition(const QByteArray& text, QDomDocument& doc, QString* error) {
    QString message;
    int line = 0, column = 0;
    if (!doc.setContent(text, &message, &line, &column)) {
        // Cleared so that a failed parse leaves no partial content for DefinitionNodeOf to find.
        doc.clear();
        if (error) *error = QStringLiteral("%1 (%2:%3)").arg(message).arg(line).arg(column);
        return false;
    }
    return true;
}

QDomElement DefinitionNodeOf(const QDomDocument& doc) {
    // firstChildElement on a null element returns a null element, so a missing level anywhere in
    // the chain gives a null result without further checks.
    return doc.documentElement()
        .firstChildElement(QStringLiteral("device_mapping"))
        .firstChildElement(QStringLiteral("datamanager"));
}

QDomElement GetDefinitionNode() {
    // Parsed once; a failure leaves the document empty and every look-up null.
    static const QDomDocument definition = [] {
        QDomDocument doc;
        QString error;
        if (!ParseDefinition(BuiltInDefinitionText(), doc, &error))
            qCWarning(lcEthDefinition) << "built-in record definition not readable:" << error;
        return doc;
    }();
    return DefinitionNodeOf(definition);
}

std::unique_ptr<TDataManager> CreateDefinitionManager() {
    return TDataManager::CreateFromNode(GetDefinitionNode());
}

std::unique_ptr<TDataManager> CreateDefaultManager() {
    auto manager = CreateDefinitionManager();
    // Defaults go first and the answer header is written after them, so every header ends holding
    // the answer code whatever the defaults touched.
    manager->ApplyDefaults();
    for (int i = 0; i < manager->PacketCount(); ++i)
        manager->Packet(i)->SetHeaderKind(hkAnswer);
    return manager;
}

std::unique_ptr<TDataPacket> CreateBuiltInSetIPRecord() {
    // Codes in the order query, answer, set, set-answer, as CreateEmpty expects.
    auto packet = TDataPacket::CreateEmpty(QStringLiteral("setip_record"), pkSet,
                                           {QStringLiteral("000000f8"), QStringLiteral("000000f9"),
                                            QStringLiteral("000000fd"), QStringLiteral("000000fb")},
                                           124);
    packet->AddItem(std::make_unique<TDataItem>(QStringLiteral("$header"), ikHexa, 0, 32));
    packet->AddItem(std::make_unique<TDataItem>(QStringLiteral("unit_ip"), ikIPAddress, 4, 32));
    packet->AddItem(std::make_unique<TDataItem>(QStringLiteral("gateway_ip"), ikIPAddress, 16, 32));
    packet->AddItem(std::make_unique<TDataItem>(QStringLiteral("num_host_bits"), ikUnsigned, 10, 8));
    return packet;
}

std::unique_ptr<TDataPacket> CreateBuiltInSearchingRecord() {
    auto packet = TDataPacket::CreateEmpty(
        QStringLiteral("searching_record"), pkQuery,
        {QStringLiteral("000000f6"), QStringLiteral("000000f7"), QString(), QString()}, 30);
    packet->AddItem(std::make_unique<TDataItem>(QStringLiteral("$header"), ikHexa, 0, 32));
    packet->AddItem(std::make_unique<TDataItem>(QStringLiteral("unit_mac"), ikMACAddress, 24, 48));
    return packet;
}
