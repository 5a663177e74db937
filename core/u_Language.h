#pragma once
// Text look-up: every message is fetched by key with its Czech default. A
// language document can replace the texts; the program itself loads none.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <memory>

// One element of a language document.
struct TLngNode {
    QString name;
    QList<QPair<QString, QString>> attributes;
    QList<TLngNode> children;

    const TLngNode* Child(const QString& childName) const;
    bool Attribute(const QString& attrName, QString& value) const;
};

class TLanguage {
public:
    // Parses a language document; false (and no document) when it is not well formed.
    bool LoadDocument(const QByteArray& xml);
    void Unload() { root_.reset(); }
    bool HasDocument() const { return bool(root_); }
    const TLngNode* Root() const { return root_.get(); }

    QString GetConst(const QString& key, const QString& defaultText) const;
    // The document's entry for a form, or null.
    const TLngNode* FormEntry(const QString& formName) const;

private:
    std::unique_ptr<TLngNode> root_;
};

// The process-wide look-up object.
TLanguage& Language();
inline QString GetConst(const QString& key, const QString& defaultText) {
    return Language().GetConst(key, defaultText);
}
