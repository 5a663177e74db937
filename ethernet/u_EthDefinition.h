#pragma once
// The built-in definition of the Ethernet module's configuration records
// (an XML document carried inside the program) and the records built from it.

#include <QByteArray>
#include <QDomDocument>
#include <QDomElement>
#include <QString>
#include <memory>

#include "u_DataManager.h"

// The definition document's text as built into the program.
QByteArray BuiltInDefinitionText();

// Parses a definition text; false (with the parser's message) when it is not well-formed XML.
bool ParseDefinition(const QByteArray& text, QDomDocument& doc, QString* error = nullptr);

// The document element's first device_mapping child and its first datamanager
// child; a null element when any of them is missing.
QDomElement DefinitionNodeOf(const QDomDocument& doc);

// The datamanager element of the built-in definition, parsed once per run.
// A null element when the built-in text could not be parsed.
QDomElement GetDefinitionNode();

// A manager built from the built-in definition: every record zero with its init
// values applied. Throws EDataError "TDataManager::LoadFromXML> iNode je nil."
// when the built-in definition is not available.
std::unique_ptr<TDataManager> CreateDefinitionManager();

// The same with every record's defaults applied, and every record's header
// holding its answer code: the records as a freshly set-up module would hold
// them (a simulated module fills in its own address, MAC and identity).
std::unique_ptr<TDataManager> CreateDefaultManager();

// The fall-back records the configuration exchange builds when the manager it
// is given lacks them: no defaults, no enumerations, nothing read-only.
std::unique_ptr<TDataPacket> CreateBuiltInSetIPRecord();
std::unique_ptr<TDataPacket> CreateBuiltInSearchingRecord();
